// The log on arbitrary bytes: the bytes as a whole `wal.log` read frame by
// frame, and the same bytes as one frame payload given to both entry
// decoders (the frames' checksums would keep most mutations away from the
// decoders). Whatever a decoder accepts encodes back, in either encoding, to
// bytes that decode again to the same entry (in JSON, to the same text).
#include <exception>
#include <string>

#include "fuzz_support.h"
#include "storage/wal_entry.h"
#include "storage/wal_file.h"
#include "storage/wal_format.h"

using namespace quvelon;

namespace {

void check_entry(const WalEntry& entry) {
  if (entry.kind() == WalEntryKind::Unknown) return;  // never written
  for (bool binary : {true, false}) {
    std::string bytes = encode_wal_entry(entry, binary);
    WalEntry again;
    try {
      again = decode_wal_record(bytes, binary);
    } catch (const std::exception& e) {
      fuzz::fail(binary ? "binary entry does not decode back" : "JSON entry does not decode back",
                 bytes + "\n" + e.what());
    }
    // The binary form keeps every bit; the JSON form reads any NaN back as
    // the canonical one, so there the written text is what must come back.
    if (binary ? !(again.base() == entry.base()) : encode_wal_entry(again, false) != bytes)
      fuzz::fail("entry round trip differs", bytes);
  }
}

void decode_payload(std::string_view payload, bool binary) {
  WalEntry entry;
  try {
    entry = decode_wal_record(payload, binary);
  } catch (const std::exception&) {
    return;
  }
  check_entry(entry);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes = fuzz::as_text(data, size);
  decode_payload(bytes, true);
  decode_payload(bytes, false);

  auto path = fuzz::scratch().path() / "wal.log";
  fuzz::write_file(path, bytes);
  try {
    WalReader reader = WalReader::open(path);
    std::string payload;
    uint64_t last_end = reader.frame_end();
    while (reader.next(&payload) == WalFrameRead::Frame) {
      if (reader.frame_start() < last_end || reader.frame_end() > size)
        fuzz::fail("frame outside the file or before the last");
      last_end = reader.frame_end();
      decode_payload(payload, reader.binary());
    }
  } catch (const std::exception&) {
  }
  return 0;
}
