// The write-ahead log's options as SET WAL_FORMAT / WAL_MODE / WAL_SYNC name
// them. One byte each, numbers pinned: they are stored (the log header, the
// engine options) and never renumbered.
#pragma once

#include <cstdint>

namespace quvelon {

// Framing of a new log's entries.
enum class WalFormat : uint8_t { Json = 0, Binary = 1 };
// Physical logs every stored change; logical logs the statement.
enum class WalMode : uint8_t { Physical = 0, Logical = 1 };
// How an append reaches the disk.
enum class WalSync : uint8_t { Full = 0, Barrier = 1, Os = 2 };

}  // namespace quvelon
