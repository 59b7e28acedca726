// Row ranges on several threads, for work whose rows are independent: each call of `work`
// gets a disjoint [begin, end) and writes only its own rows, so that the result is the same
// for any thread count. The deterministic order of everything else is the caller's.
#pragma once

#include <cstddef>
#include <functional>

namespace veltrock::sim {

// Every core of the machine, at most 8.
unsigned default_threads();

// Runs work over [0, rows) in up to `threads` ranges at once (0 counts as 1) and returns when
// all are done. The calling thread takes the first range.
void for_row_ranges(std::size_t rows, unsigned threads,
                    const std::function<void(std::size_t, std::size_t)>& work);

}  // namespace veltrock::sim
