#include "engine/files/manifest_check.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "../../util/temp_dir.h"
#include "util/crc32.h"
#include "util/io_error.h"

namespace quvelon {
namespace {

// Images of many megabytes are checked in pieces; the answer is the one a
// single pass over the bytes gives, with a changed byte found in any piece
// (the last one shorter than the rest).
TEST(ManifestCheck, LargeImagesAreCheckedAsOnePassChecksThem) {
  TempDir dir;
  std::string image((size_t{9} << 20) + 12345, '\0');
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>((i * 2654435761u) >> 13);
  {
    std::ofstream out(dir.path / "manifest.json");
    out << R"({"version":1,"generation":1,"segments":[{"name":"nodes.bin","size":)" << image.size()
        << R"(,"crc32":)" << crc32(image) << R"(}],"created_unix":0})";
  }
  const ManifestCheck check = ManifestCheck::read(dir.path / "manifest.json");
  const std::filesystem::path file = dir.path / "nodes.bin";
  EXPECT_NO_THROW(check.check_bytes("nodes.bin", file, image));
  EXPECT_TRUE(check.matches("nodes.bin", image));
  for (const size_t at : {size_t{0}, (size_t{4} << 20) - 1, size_t{4} << 20, size_t{6} << 20, image.size() - 1}) {
    SCOPED_TRACE(at);
    std::string changed = image;
    changed[at] = static_cast<char>(changed[at] ^ 0x20);
    EXPECT_THROW(check.check_bytes("nodes.bin", file, changed), IoError);
    EXPECT_FALSE(check.matches("nodes.bin", changed));
  }
}

}  // namespace
}  // namespace quvelon
