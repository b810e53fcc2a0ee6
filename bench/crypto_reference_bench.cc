// Benchmarks of norvane's hot paths. Each benchmark file registers its own
// cases; run all with `build/bench/norvane-bench`.
#include <benchmark/benchmark.h>
