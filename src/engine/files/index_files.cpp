// Writers of `bm25.bin` and `vecidx.bin` (layouts in index_files_format.h),
// and the index file steps of compaction.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "engine/engine.h"
#include "engine/files/index_files_format.h"
#include "util/io_fault.h"
#include "util/durable_file.h"
#include "engine/files/index_files.h"
#include "field_index/field_index_file.h"
#include "util/coding.h"

namespace quvelon {

namespace {

// Overwrites the u32 placeholder at `at` once the count it stands for is known.
void patch_u32(std::string& out, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

// Writes the image through "{name}.bin.tmp"; no image (no index of the
// kind) leaves an existing file as it is.
void write_index_image(const std::filesystem::path& path, const std::optional<std::string>& bytes) {
  if (!bytes) return;
  std::filesystem::path tmp = path;
  tmp.replace_extension("bin.tmp");
  replace_file_durably(path, tmp, {*bytes});
}

void put_name(std::string& out, std::string_view s) {
  put_u16(out, static_cast<uint16_t>(s.size()));
  out.append(s);
}

// One BM25 record, or false when the index cannot be described in this
// layout (a field name longer than a u16 length, counts beyond u32).
bool encode_bm25(std::string& out, const Bm25Index& index) {
  if (index.field.size() > kMaxIndexFileName || index.doc_lens.size() > UINT32_MAX ||
      index.doc_numbers.size() > UINT32_MAX) {
    return false;
  }
  put_name(out, index.field);
  put_u64(out, index.doc_count);
  put_u64(out, index.total_len);
  put_u32(out, static_cast<uint32_t>(index.doc_lens.size()));
  for (uint32_t len : index.doc_lens) put_u32(out, len);
  std::vector<std::pair<uint64_t, uint32_t>> docs(index.doc_numbers.begin(), index.doc_numbers.end());
  std::sort(docs.begin(), docs.end());
  put_u32(out, static_cast<uint32_t>(docs.size()));
  for (const auto& [id, pos] : docs) {
    put_u64(out, id);
    put_u32(out, pos);
  }
  // A term too long for its length prefix is left out: no reader could take
  // it, and writing a cut length would misplace every later entry.
  const size_t count_at = out.size();
  put_u32(out, 0);
  uint32_t terms = 0;
  // Terms in byte order, not the map's hash order: one index writes one byte image.
  std::vector<const std::pair<const std::string, TermSpan>*> sorted;
  sorted.reserve(index.terms.size());
  for (const auto& entry : index.terms) sorted.push_back(&entry);
  std::sort(sorted.begin(), sorted.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
  for (const auto* entry : sorted) {
    const auto& [term, span] = *entry;
    if (term.size() > kMaxIndexFileName || terms == UINT32_MAX) continue;
    put_name(out, term);
    put_u64(out, span.offset);
    put_u32(out, span.length);
    ++terms;
  }
  patch_u32(out, count_at, terms);
  return true;
}

}  // namespace

std::optional<std::string> encode_bm25_file(const Engine& engine) {
  if (engine.bm25_indexes().empty()) return std::nullopt;
  std::string out(kBm25FileMagic);
  put_u32(out, 0);
  uint32_t count = 0;
  std::vector<const std::string*> names;  // by name, not in the map's hash order
  names.reserve(engine.bm25_indexes().size());
  for (const auto& [name, index] : engine.bm25_indexes()) names.push_back(&name);
  std::sort(names.begin(), names.end(), [](const auto* a, const auto* b) { return *a < *b; });
  for (const std::string* name : names) {
    const Bm25Index& stored = engine.bm25_indexes().at(*name);
    // The file holds the layout of a build: a write layer is folded first.
    std::optional<Bm25Index> folded;
    if (stored.has_write_layer()) folded = stored.folded();
    const Bm25Index& index = folded ? *folded : stored;
    const size_t mark = out.size();
    if (encode_bm25(out, index)) {
      ++count;
    } else {
      out.resize(mark);
    }
  }
  patch_u32(out, kBm25FileMagic.size(), count);
  return out;
}

void Engine::write_bm25_file(const std::filesystem::path& path) const {
  write_index_image(path, encode_bm25_file(*this));
}

std::optional<std::string> encode_vecidx_file(const Engine& engine) {
  if (engine.compact_vector_indexes().empty()) return std::nullopt;
  std::string out(kVecIdxFileMagic);
  put_u32(out, 0);
  uint32_t count = 0;
  for (const auto& [field, index] : engine.compact_vector_indexes()) {
    if (count == UINT32_MAX) break;
    if (encode_compact_vector_index(out, field, index)) ++count;
  }
  patch_u32(out, kVecIdxFileMagic.size(), count);
  return out;
}

void Engine::write_vecidx_file(const std::filesystem::path& path) const {
  write_index_image(path, encode_vecidx_file(*this));
}

std::vector<std::pair<std::string, std::string>> index_file_images(const Engine& engine) {
  std::vector<std::pair<std::string, std::string>> out;
  if (std::optional<std::string> bm25 = encode_bm25_file(engine)) out.emplace_back(kBm25FileName, std::move(*bm25));
  if (std::optional<std::string> vec = encode_vecidx_file(engine)) out.emplace_back(kVecIdxFileName, std::move(*vec));
  for (auto& image : field_index_file_images(engine.field_indexes())) out.push_back(std::move(image));
  return out;
}

void withdraw_text_index_files(const std::filesystem::path& dir) {
  bool removed = false;
  for (std::string_view name : kTextIndexFileNames) {
    const std::filesystem::path path = dir / name;
    if (const int err = io_fault_should_fail(IoOp::Unlink)) throw_os_error(err);
    if (::unlink(path.c_str()) == 0) {
      removed = true;
    } else if (errno != ENOENT) {
      throw_os_error(errno);
    }
  }
  if (removed) sync_directory(dir);
}

}  // namespace quvelon
