#!/usr/bin/env bash
# The benchmark's CSV as a table, a line per section, back end and size,
# under the machine it ran on; NOTE, where given, says what was run apart.
# usage: bench/table.sh CSV [NOTE]
set -euo pipefail
csv=$1
echo "zorvane benchmark, $(date -u '+%Y-%m-%d %H:%M UTC')"
echo "machine: $(nproc) cores, $(awk '/MemTotal/ { printf "%.0f GiB", $2 / 1048576 }' /proc/meminfo), $(uname -r), $(/usr/sbin/xtables-nft-multi iptables -V)"
echo "times: medians of interleaved repetitions, ms"
[ -z "${2:-}" ] || echo "$2"
echo
awk -F, 'NR > 1 { key = $1 "," $2 "," $3; if (!(key in seen)) { order[++n] = key; seen[key] = 1 } v[key "," $4] = $5 }
    END {
        printf "%-7s %-8s %7s  %s\n", "section", "backend", "rules", "measures"
        for (i = 1; i <= n; i++) {
            split(order[i], k, ",")
            line = ""
            for (m in v) { split(m, p, ","); if (p[1] "," p[2] "," p[3] == order[i]) line = line sprintf("%s=%s  ", p[4], v[m]) }
            printf "%-7s %-8s %7s  %s\n", k[1], k[2], k[3], line
        }
    }' "$csv"
