#pragma once
// The studio's limits, all counts, so that a request from the page can never
// hold the server longer or take more memory than these allow. The
// documentation (docs/studio.md) lists them.

#include <cstddef>
#include <cstdint>

namespace cb::studio {

// A request body, refused from its Content-Length before it is read.
inline constexpr std::size_t kMaxBody = std::size_t{16} << 20;
// A file uploaded from the page, inside the body: a data file, a protocol, a
// fit file or a table of measurements.
inline constexpr std::size_t kMaxUpload = std::size_t{8} << 20;
// A sweep from the page: one or two constants, at most this many variants.
inline constexpr std::size_t kMaxSweepAxes = 2;
inline constexpr std::uint64_t kMaxSweepVariants = 40'000;
// The pathway flux columns one course may draw.
inline constexpr std::size_t kMaxCourseFluxes = 16;
// The threads of the server: the requests answered at once.
inline constexpr int kServerThreads = 24;

}  // namespace cb::studio
