// An empty ICU common data package, linked into the portable module in place
// of ICU's data library.
//
// The engine asks ICU only for character properties (general category, binary
// properties) and root-locale case mapping. Their tables are compiled into
// ICU's common library, so nothing is ever looked up in the data package; it
// only has to exist for the static common library to link. A lookup that did
// reach it would find no item and fail with U_MISSING_RESOURCE_ERROR, which
// is an error status, never a crash.
//
// Layout: a 32-byte header (size, magic 0xda27, UDataInfo naming the "CmnD"
// table-of-contents format, padding), then the table of contents, whose item
// count is zero.
#include <cstddef>
#include <cstdint>

#include <unicode/udata.h>
#include <unicode/utypes.h>

namespace {

struct EmptyCommonData {
  uint16_t header_size;
  uint8_t magic1;
  uint8_t magic2;
  UDataInfo info;
  char padding[8];
  uint32_t count;
  uint32_t reserved;
  uint32_t end[4];
};

static_assert(sizeof(UDataInfo) == 20);
static_assert(offsetof(EmptyCommonData, count) == 32);

}  // namespace

extern "C" U_EXPORT const EmptyCommonData U_ICUDATA_ENTRY_POINT = {
    32,
    0xda,
    0x27,
    {sizeof(UDataInfo), 0, U_IS_BIG_ENDIAN, U_CHARSET_FAMILY, U_SIZEOF_UCHAR, 0,
     {0x43, 0x6d, 0x6e, 0x44},  // "CmnD"
     {1, 0, 0, 0},
     {0, 0, 0, 0}},
    {0, 0, 0, 0, 0, 0, 0, 0},
    0,
    0,
    {0, 0, 0, 0}};
