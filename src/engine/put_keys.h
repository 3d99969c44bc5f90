// The write path's view of a put's text (node_put.cpp, put_many.cpp): what
// the one check of the text found, which the stamping reads.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "engine/engine.h"
#include "engine/stamp.h"
#include "util/json/value.h"

namespace quvelon {

// What the stamping needs to know of the caller's document: whether it is an
// object and which of the stamped keys it already has (keys compared decoded).
struct Engine::PutKeys {
  bool is_object = false;
  bool has_created = false;
  bool has_id = false;
  bool has_key = false;
  // Filled by `scan` only: what the stamper would find by walking the text
  // (the last `_updated_unix`, its key compared decoded; the other stamps are
  // written only when their key is absent).
  bool walked = false;
  StampSpan updated;
  size_t close = 0;
  bool has_members = false;

  static PutKeys of(const json::Value& doc) {
    PutKeys k;
    k.is_object = doc.is_object();
    if (k.is_object) {
      k.has_created = doc.contains("_created_unix");
      k.has_id = doc.contains("_id");
      k.has_key = doc.contains("_key");
    }
    return k;
  }

  // The one check of a put's text, which every road that stores a text
  // (put, put_many, the log's replay) takes. Where no document index reads
  // the document (`need_doc` false), two passes that build no document come
  // first: a quick one for the flat object of plain bytes, then the reader's
  // token pass; an accepted text answers its keys `walked`, with
  // `collection` set to its last `_collection` string (else empty). A text
  // neither pass accepts, or any text when `need_doc`, is parsed into
  // `*doc`, which raises the reader's exact error; the keys then come from
  // the document. Without `doc` the check only runs the passes: it never
  // throws, and answers nothing where the parse must decide.
  static std::optional<PutKeys> check(std::string_view text, bool need_doc,
                                      std::string& collection, std::optional<json::Value>* doc);

 private:
  static std::optional<PutKeys> scan(std::string_view text, std::string& collection);
  static std::optional<PutKeys> scan_plain(std::string_view text, std::string& collection);
};

}  // namespace quvelon
