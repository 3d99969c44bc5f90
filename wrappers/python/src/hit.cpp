#include "hit.h"

#include <cstdint>
#include <new>
#include <utility>

#include "borrow.h"

namespace quvelon::py {
namespace {

// How much of a payload the repr shows.
constexpr size_t kReprPayloadBytes = 80;

HitObject* as_hit(PyObject* self) { return reinterpret_cast<HitObject*>(self); }

allocfunc g_hit_alloc = nullptr;  // the type's allocation slot, read once

PyObject* hit_new(PyTypeObject*, PyObject*, PyObject*) {
  PyErr_SetString(PyExc_TypeError, "No constructor defined for Hit");
  return nullptr;
}

void hit_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  HitObject* hit = as_hit(self);
  hit->slug.~basic_string();
  hit->payload.~optional();
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_fn(self);
  Py_DECREF(type);
}

PyObject* hit_slug(PyObject* self, void*) {
  HitObject* hit = as_hit(self);
  Borrow borrow(hit->borrow_flag, Borrow::Kind::Shared);
  if (!borrow.ok()) return nullptr;
  return str_from_utf8(hit->slug);
}

PyObject* hit_payload(PyObject* self, void*) {
  HitObject* hit = as_hit(self);
  Borrow borrow(hit->borrow_flag, Borrow::Kind::Shared);
  if (!borrow.ok()) return nullptr;
  if (!hit->payload) Py_RETURN_NONE;
  return str_from_utf8(*hit->payload);
}

PyObject* hit_repr(PyObject* self) {
  HitObject* hit = as_hit(self);
  Borrow borrow(hit->borrow_flag, Borrow::Kind::Shared);
  if (!borrow.ok()) return nullptr;
  std::string out = "Hit(slug=";
  append_quoted(out, hit->slug);
  out += ", payload=";
  if (hit->payload) {
    std::string_view p = *hit->payload;
    if (p.size() > kReprPayloadBytes) {
      // Cut at a character boundary so that the shown text stays valid UTF-8.
      size_t cut = kReprPayloadBytes;
      while (cut > 0 && (static_cast<unsigned char>(p[cut]) & 0xC0) == 0x80) --cut;
      p = p.substr(0, cut);
    }
    out += p;
  } else {
    out += "None";
  }
  out += ')';
  return str_from_utf8(out);
}

PyGetSetDef hit_getset[] = {
    {"slug", hit_slug, nullptr, nullptr, nullptr},
    {"payload", hit_payload, nullptr,
     "Raw JSON string \xe2\x80\x94 call json.loads() on the Python side.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

const char hit_doc[] =
    "A single result row from a query.\n"
    "\n"
    "Attributes:\n"
    "    slug (str): the node's key path, e.g. \"users/alice\".\n"
    "    payload (str | None): the raw JSON string of the node payload;\n"
    "        parse it with json.loads().\n";

PyType_Slot hit_slots[] = {
    {Py_tp_doc, const_cast<char*>(hit_doc)},
    {Py_tp_new, reinterpret_cast<void*>(hit_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(hit_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(hit_repr)},
    {Py_tp_getset, hit_getset},
    {0, nullptr},
};

PyType_Spec hit_spec = {"builtins.Hit", sizeof(HitObject), 0, Py_TPFLAGS_DEFAULT, hit_slots};

// Characters outside the control ranges that the quoted form still escapes:
// separators other than the plain space, format characters, private use and
// the non-characters.
bool is_unprintable(uint32_t c) {
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
  if (c < 0xA0) return false;
  return c == 0xA0 || c == 0xAD || (c >= 0x600 && c <= 0x605) || c == 0x61C || c == 0x6DD ||
         c == 0x70F || c == 0x1680 || c == 0x180E || (c >= 0x2000 && c <= 0x200F) ||
         (c >= 0x2028 && c <= 0x202F) || (c >= 0x205F && c <= 0x2064) ||
         (c >= 0x2066 && c <= 0x206F) || c == 0x3000 || (c >= 0xE000 && c <= 0xF8FF) ||
         c == 0xFEFF || (c >= 0xFFF9 && c <= 0xFFFB) || c == 0xFFFE || c == 0xFFFF ||
         c >= 0xF0000;
}

// Decodes one UTF-8 character at text[i]; returns its length, or 0 when the
// bytes there are not a valid sequence.
size_t decode_utf8(std::string_view text, size_t i, uint32_t& cp) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(text[i + k]); };
  const size_t left = text.size() - i;
  const unsigned char b0 = b(0);
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  size_t len;
  uint32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (left < len) return 0;
  for (size_t k = 1; k < len; ++k) {
    if ((b(k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(k) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

}  // namespace

PyTypeObject* HitObject::lazy_type_object() {
  static PyObject* type = nullptr;  // owned for the life of the process
  if (type == nullptr) {
    type = PyType_FromSpec(&hit_spec);
    if (type != nullptr) {
      g_hit_alloc = reinterpret_cast<allocfunc>(
          PyType_GetSlot(reinterpret_cast<PyTypeObject*>(type), Py_tp_alloc));
    }
  }
  return reinterpret_cast<PyTypeObject*>(type);
}

PyObject* new_hit_object(std::string slug, std::optional<std::string> payload) {
  PyTypeObject* type = HitObject::lazy_type_object();  // borrowed
  if (type == nullptr) return nullptr;
  PyObject* self = g_hit_alloc(type, 0);  // new reference
  if (self == nullptr) return nullptr;
  HitObject* hit = as_hit(self);
  new (&hit->slug) std::string(std::move(slug));
  new (&hit->payload) std::optional<std::string>(std::move(payload));
  hit->borrow_flag = 0;
  return self;
}

PyObject* str_from_utf8(std::string_view text) {
  return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
}

void append_quoted(std::string& out, std::string_view text) {
  static const char kHex[] = "0123456789abcdef";
  out += '"';
  size_t i = 0;
  while (i < text.size()) {
    uint32_t cp = 0;
    size_t len = decode_utf8(text, i, cp);
    if (len == 0) {
      out += "\xEF\xBF\xBD";  // U+FFFD
      ++i;
      continue;
    }
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\0': out += "\\0"; break;
      default:
        if (is_unprintable(cp)) {
          out += "\\u{";
          bool started = false;
          for (int shift = 20; shift >= 0; shift -= 4) {
            unsigned digit = (cp >> shift) & 0xF;
            if (digit != 0 || started || shift == 0) {
              out += kHex[digit];
              started = true;
            }
          }
          out += '}';
        } else {
          out.append(text.substr(i, len));
        }
    }
    i += len;
  }
  out += '"';
}

}  // namespace quvelon::py
