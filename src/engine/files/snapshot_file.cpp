/*
 * Encodes and decodes the versioned snapshot container, leaving the record's JSON to the
 * serializer. Reading takes the first bytes, lets snapshot_body_offset decide whether they are a
 * header, then parses from that offset and checks the version again. Both writers serialize the
 * whole record in memory before they touch the directory.
 */
#include "engine/files/snapshot_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "util/io_error.h"
#include "util/durable_file.h"

namespace quvelon {

std::string newer_format_message(uint32_t found) {
  return "this database was written by a newer quvelon (snapshot format v" + std::to_string(found) +
         "; this build supports up to v" + std::to_string(kSnapshotFormatVersion) +
         "). Your data is intact \u2014 this is a version check, not corruption.\n"
         "  \u2192 Upgrade quvelon to the version that wrote it, then open normally.\n"
         "  \u2192 Or open it with that newer quvelon and run `quvelon migrate <db>` to rewrite it in a "
         "format this build can read.";
}

std::string snapshot_header() {
  std::string h(kSnapshotMagic);
  const uint64_t v = kSnapshotFormatVersion;
  // Low byte first on every host: version 3 becomes 03 followed by seven zero bytes, which brings
  // the 8-byte magic to 16.
  for (int i = 0; i < 8; ++i) h.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  return h;
}

size_t snapshot_body_offset(std::string_view head) {
  if (head.size() < kSnapshotHeaderSize || head.substr(0, 8) != kSnapshotMagic) return 0;
  uint32_t version = 0;
  // The uint8_t cast prevents sign extension where char is signed: byte 0x80 would otherwise widen
  // to 0xFFFFFF80 and set the higher bits.
  for (int i = 0; i < 4; ++i) version |= static_cast<uint32_t>(static_cast<uint8_t>(head[8 + i])) << (8 * i);
  if (version > kSnapshotFormatVersion) throw IoError(IoErrorKind::InvalidData, newer_format_message(version));
  return kSnapshotHeaderSize;
}

Snapshot read_snapshot_file(const std::filesystem::path& path) {
  const UniqueFd f = open_fd(path, O_RDONLY);
  // Up to 16 bytes; a short or failed read means no header.
  char head[kSnapshotHeaderSize];
  const size_t got = pread_full(f.get(), head, sizeof head, 0);
  const size_t offset = snapshot_body_offset(std::string_view(head, got));
  // Without a header the offset is 0, so bytes already examined in `head` are parsed again as the
  // start of the body.
  if (::lseek(f.get(), static_cast<off_t>(offset), SEEK_SET) < 0) throw_os_error(errno);
  Snapshot s = deserialize_snapshot(f.get());
  // A file without a header skipped the first version check, so this one is what refuses it.
  if (s.version > kSnapshotFormatVersion) throw IoError(IoErrorKind::InvalidData, newer_format_message(s.version));
  return s;
}

void write_snapshot_tmp(const std::filesystem::path& dir, const Snapshot& snapshot) {
  const std::string body = serialize_snapshot(snapshot);
  write_file_synced(dir / kSnapshotTmpName, {snapshot_header(), body});
}

void write_snapshot_file(const std::filesystem::path& dir, const Snapshot& snapshot) {
  const std::string body = serialize_snapshot(snapshot);
  replace_file_durably(dir / kSnapshotFileName, dir / kSnapshotTmpName, {snapshot_header(), body});
}

}  // namespace quvelon
