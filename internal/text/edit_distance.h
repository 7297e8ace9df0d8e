// How far one word is from another, for "did you mean ...": the library's
// hint on a mistyped key and the command's on a mistyped subcommand.
// Header-only, since the command links nothing of the library but its
// interface.
#pragma once

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <string>
#include <vector>

namespace zvn_text {

enum class Case { exact, folded };

// The fewest insertions, deletions and replacements that make a into b
// (with Case::folded, letters that differ only in case are the same).
inline std::size_t edit_distance(const std::string &a, const std::string &b, Case letters = Case::exact)
{
    const auto same = [letters](char x, char y) {
        if (letters == Case::exact)
            return x == y;
        return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
    };
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j)
        row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t above = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (same(a[i - 1], b[j - 1]) ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[b.size()];
}

}  // namespace zvn_text
