// The unit the install steps move data in: the download hands the body to
// the archive file in reads of CHUNK_SIZE, and the unpack reads an entry's
// data in reads of CHUNK_SIZE. Progress, which is counted per read, therefore
// moves in whole chunks whatever sizes the network or a decoder delivers.
//
// Constants only; usable from any thread.
#pragma once

#include <cstddef>

namespace launcher {

// Bytes moved per read of the body (and per read of an archive entry).
inline constexpr std::size_t CHUNK_SIZE = 1024 * 1024;

}  // namespace launcher
