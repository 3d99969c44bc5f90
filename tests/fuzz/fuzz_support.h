// Shared pieces of the fuzz targets: the input as text, a scratch directory
// for targets that need files, and the packed directory form of the
// directory target's corpus.
//
// A packed directory (what tests/fuzz/make_corpus.py writes) is a run of
// entries, each
//   entry := name_len:u8 name[name_len] data_len:u32le data[data_len]
// A data length past the end of the input is cut to what is left, and a name
// that is not a plain file name (empty, ".", "..", holding "/" or a NUL) skips
// its entry, so that every mutation of an input still unpacks to some
// directory.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quvelon::fuzz {

inline std::string_view as_text(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Stops the run with a message when a checked property fails; libFuzzer
// reports the abort as a crash and keeps the input.
[[noreturn]] inline void fail(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "fuzz check failed: %s\n%.*s\n", what, static_cast<int>(detail.size()),
               detail.data());
  std::abort();
}

// One scratch directory per process, under /dev/shm when it exists (the
// targets write files on every run), removed at exit.
class ScratchDir {
 public:
  ScratchDir() {
    std::filesystem::path base = std::filesystem::exists("/dev/shm") ? "/dev/shm" : "/tmp";
    std::string tmpl = (base / "quvelon-fuzz-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) fail("mkdtemp");
    path_ = tmpl;
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline ScratchDir& scratch() {
  static ScratchDir dir;
  return dir;
}

// Writes `bytes` to `path`, replacing it.
inline void write_file(const std::filesystem::path& path, std::string_view bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) fail("fopen", path.string());
  if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size())
    fail("fwrite", path.string());
  if (std::fclose(f) != 0) fail("fclose", path.string());
}

inline bool plain_file_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (char c : name)
    if (c == '/' || c == '\0') return false;
  return true;
}

// The entries of a packed directory, in input order (a repeated name: the
// later entry wins when written).
inline std::vector<std::pair<std::string, std::string_view>> unpack(std::string_view in) {
  std::vector<std::pair<std::string, std::string_view>> files;
  size_t pos = 0;
  while (pos < in.size()) {
    size_t name_len = static_cast<uint8_t>(in[pos++]);
    if (name_len > in.size() - pos) break;
    std::string name(in.substr(pos, name_len));
    pos += name_len;
    if (in.size() - pos < 4) break;
    uint32_t len = 0;
    for (int i = 0; i < 4; ++i) len |= static_cast<uint32_t>(static_cast<uint8_t>(in[pos + i])) << (8 * i);
    pos += 4;
    size_t take = std::min<size_t>(len, in.size() - pos);
    if (plain_file_name(name)) files.emplace_back(std::move(name), in.substr(pos, take));
    pos += take;
  }
  return files;
}

// Empties `dir` (creating it) and writes the packed directory `in` into it.
inline void unpack_into(const std::filesystem::path& dir, std::string_view in) {
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  std::filesystem::create_directories(dir);
  for (const auto& [name, bytes] : unpack(in)) write_file(dir / name, bytes);
}

}  // namespace quvelon::fuzz
