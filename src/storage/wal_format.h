// The layout of `wal.log`, shared by its one writer (wal_file.cpp, the
// appender) and its one reader (the replay). Everything is little-endian.
//
//   wal     := header? frame*
//   header  := magic[4] version:u32        magic "QVWB" (binary entries) or
//                                          "QVWJ" (JSON entries); version 1,
//                                          written but never examined
//   frame   := crc:u32 length:u32 payload[length]
//              crc = CRC-32 of the 4 length bytes followed by the payload
//   payload := one WalEntry, in the encoding the magic names
//
// A file whose first four bytes are not a magic has no header: its frames
// start at offset 0 and hold JSON entries. A file that starts with a magic but
// is shorter than the header holds no frames. No count, index or end marker:
// the end of the file is the end of the log. Readers refuse a frame longer
// than kWalMaxFrameLength (the readable log ends there).
//
// While a writer has the log open the file may run on past its last frame in
// zero bytes (`spare`: space written and synced ahead of the frames, so that
// appending a frame overwrites bytes already on disk instead of growing the
// file). The writer cuts it off when it closes; a log left by a crash may
// still end in it:
//   open    := header? frame* spare
//   spare   := 0x00*
// No frame has length 0, so a frame header of eight zero bytes is where the
// spare begins: a reader takes it as the clean end when every byte from there
// to the end of the file is zero, and as damage otherwise.
//
// Binary entry encoding (wal_entry.cpp):
//   entry   := tag:u8 field*               fields in the variant's order
//   str     := n:u32 byte[n]               UTF-8, no terminator
//   strs    := c:u32 str[c]
//   f32s    := c:u32 f32[c]                IEEE-754 bit patterns, unchanged
//   i64     := 8 bytes two's complement
// A tag of 16 or more decodes as Unknown without reading further; bytes after
// the last field are ignored.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace quvelon {

inline constexpr std::string_view kWalMagicBinary = "QVWB";
inline constexpr std::string_view kWalMagicJson = "QVWJ";
inline constexpr uint32_t kWalVersion = 1;
inline constexpr size_t kWalMagicSize = 4;
inline constexpr size_t kWalHeaderSize = 8;
inline constexpr size_t kWalFrameHeaderSize = 8;  // crc, length
// The largest payload a reader accepts (64 MiB); exactly this many is read.
inline constexpr uint32_t kWalMaxFrameLength = 64u << 20;
// The writer's gathering buffer.
inline constexpr size_t kWalBufferSize = 8192;
// The zero space a writer keeps ahead of its frames is renewed in steps of
// about this many bytes; a single write at least this long grows the file by
// its own length only.
inline constexpr size_t kWalSpareStep = size_t{1} << 20;
// The reader's read buffer: replay reads the log in pieces this large.
inline constexpr size_t kWalReadSize = size_t{1} << 20;
// The file's name inside a database directory.
inline constexpr std::string_view kWalFileName = "wal.log";

// The first byte of a binary entry. Stored: never renumber. The order differs
// from the declaration order of `WalEntry` (entries added later got later
// tags).
enum class WalTag : uint8_t {
  Put = 0,
  Remove = 1,
  Link = 2,
  LinkMeta = 3,
  Unlink = 4,
  CreateTable = 5,
  PutVector = 6,
  CreateIndex = 7,
  DropTable = 8,
  DropIndex = 9,
  AlterTable = 10,
  TxnBegin = 11,
  TxnEnd = 12,
  Update = 13,
  UnlinkWhere = 14,
  UpdateEdge = 15,
  Unknown = 255,
};
// Tags from here up decode as Unknown.
inline constexpr uint8_t kWalFirstUnknownTag = 16;

}  // namespace quvelon
