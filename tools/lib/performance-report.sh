#!/usr/bin/env bash
# performance-report.sh FIGURES: docs/performance.md from tools/bench's figures.
set -euo pipefail
figures=$1
cpu=$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1)
qt=$(qmake6 -query QT_VERSION 2>/dev/null || echo unknown)
compiler=$(c++ --version | head -n 1)

cat <<EOT
# Performance

Measured by \`tools/bench\` on $(date -u +%Y-%m-%d), in one run, on:

- $(uname -srm), $(nproc) cores, ${cpu:-unknown CPU}
- Qt $qt, $compiler, release build

Reproduce with \`tools/bench\` (\`tools/bench ROUNDS\` for another number of
paired rounds). The figures are what one machine measured, not limits that
anything checks: nothing fails when they change. A run in which any request
failed or timed out exits non-zero and writes no report.

## Figures

\`\`\`
$(cat "$figures")
\`\`\`

1. **Warm sign-in latency**, three consecutive runs: from
   \`parseAccessToken\` until both the profile and the analytics id are
   applied, against the local HTTPS identity service over HTTP/2 on
   loopback, through its CONNECT proxy, with certificate checking on, on a
   connection that is already open. Beside it, in paired rounds: a bare
   \`QNetworkAccessManager\` client that makes the same two authorized GETs
   and parses the JSON, and the same two GETs through QtNetworkAuth
   (\`QOAuth2AuthorizationCodeFlow\` with the token set). Each round runs the
   three once, in an order that rotates from round to round, so that drift
   in the machine's speed falls on all of them alike. The ratio is the
   median of the per-round ratios to the bare client, with a 95 %
   percentile-bootstrap interval (2,000 resamples). The interval covers
   the sampling within one run; when consecutive runs differ by more than
   their intervals, the machine's state changed between them (clock
   frequency, placement on cores), which the pairing cancels within a run
   but not across runs.
2. **The first sign-in**, as a person feels it once per session: the same
   measurement with a new manager every round (for the library, a new
   state object), so that TCP, the CONNECT tunnel, TLS 1.3 and HTTP/2 are set
   up anew; beside it the bare client doing the same, and the floor of that
   path: one bare TLS 1.3 handshake through the same tunnel and one request's
   round trip (\`QSslSocket\`, HTTP/1.1). Ratios are paired per round.
3. **TLS connections** that the service saw for 100 successive token
   changes, each waiting for its answers: the manager reuses its
   connections (HTTP/2 multiplexes both requests on one; HTTP/1.1 uses one
   per request in flight).
4. **Resident memory** (RSS, after \`malloc_trim\`) after 10,000 token
   changes sent without waiting, once every reply has finished and been
   deleted, from a warmed-up state, and its growth over 10,000 more; the
   service runs in its own process. Figure 4b puts the same load through
   the bare client.
5. **Instructions** per \`parseAccessToken\` call in the calling thread,
   counted by callgrind (repeatable on a busy machine): with the token
   already stored (nothing changes), and with a new bearer token each time
   (which builds and sends the two requests).
6. **Heap that stays allocated**, by heaptrack: the process is ended without
   freeing anything after the first and after the second 10,000 token
   changes, and the two are compared, allocation site by allocation site.
   With \`bare-\` stages the benchmark runs the bare client alone, so that the
   process uses nothing but Qt.

## Where the memory of 10,000 token changes goes

Earlier runs of this benchmark reported about 3.2 MiB more RSS after
10,000 token changes and about 2 MiB more after the next 10,000, for the
library and for the bare client alike. heaptrack named the site: 1.1 MiB of
the second 10,000's growth was still allocated at
\`QRingBuffer::reserve\` (Qt Core), reached from a \`QSocketNotifier\`
activation in the benchmark's own thread. That buffer was the read buffer
of the \`QProcess\` that runs the service: the service prints a line for
every request, and the benchmark never read its output after the first
line. The growth was the benchmark's, neither the library's nor Qt's; it
now reads and drops that output as it comes.

What remains (figures 4, 4b and 6): over the second 10,000 changes the heap
that stays allocated changes by a few tens of KiB either way, for the
library and for the bare client alike: that is what happens to be alive at
the moment the process stops, not growth. The library's own share (the
allocations whose stacks pass through \`Hv::\` frames) is a few KiB of it,
far under 64 KiB. The RSS growth of several hundred KiB that remains,
the same with the bare client, is memory that glibc's allocator keeps after
it was freed: the HTTP thread of \`QNetworkAccessManager\` allocates, the
main thread frees, and the freed blocks stay in the allocator's arenas.
The bare-Qt way to see it: \`bench_signin --memory-only --stop-after
bare-first\` and \`bare-second\` under heaptrack, as \`tools/bench\` does.

![Latency distributions](performance-latency.png)
EOT
