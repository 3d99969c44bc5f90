/*
 * Parses the argument list of a spatial condition into its condition record. parse_spatial_call
 * reads the "(", the field and the comma that all eight functions share, then branches on the name
 * to read a geometry, a number or both, up to the closing ")". Rings are turned to latitude-first
 * while they are read, but points come back as written and are swapped where the record is built.
 */
#include "sql/spatial.h"

namespace quvelon {

bool is_spatial_function(std::string_view n) noexcept {
  return n == "ST_WITHIN" || n == "ST_LENGTH" || n == "ST_DWITHIN" || n == "ST_CONTAINS" ||
         n == "ST_DISTANCE" || n == "ST_AREA" || n == "ST_INTERSECTS" || n == "ST_PERIMETER";
}

std::pair<double, double> parse_point_arg(Parser& p) {
  std::string word = p.expect_ident();
  if (unicode_upper(word) != "POINT") throw EngineError::expected("POINT", word);
  p.expect_lparen();
  double x = p.parse_number_or_param();
  double y = p.parse_number_or_param();
  p.expect_rparen();
  return {x, y};
}

// The do-while demands at least one coordinate pair. For example, ((10 50, 11 51)) gives {50, 10}
// and {51, 11}.
std::vector<LatLon> parse_polygon_ring(Parser& p) {
  p.expect_lparen();
  p.expect_lparen();
  std::vector<LatLon> ring;
  do {
    double x = p.parse_number_or_param();
    double y = p.parse_number_or_param();
    ring.push_back({y, x});
  } while (p.eat(TokenKind::Comma));
  p.expect_rparen();
  p.expect_rparen();
  return ring;
}

std::vector<LatLon> parse_polygon_arg(Parser& p) {
  std::string word = p.expect_ident();
  if (unicode_upper(word) != "POLYGON") throw EngineError::expected("POLYGON", word);
  return parse_polygon_ring(p);
}

// The name is compared exactly, so it must arrive upper-cased.
Cond parse_spatial_call(Parser& p, std::string_view name) {
  p.expect_lparen();
  std::string field = p.expect_ident();
  p.expect_comma();
  if (name == "ST_DWITHIN") {
    auto [x, y] = parse_point_arg(p);
    p.expect_comma();
    double r = p.parse_number_or_param();
    p.expect_rparen();
    return cond::StDWithin{y, x, r};
  }
  // Either geometry may follow, so the word is read here before choosing; parse_point_arg and
  // parse_polygon_arg would each read it themselves.
  if (name == "ST_CONTAINS") {
    std::string word = p.expect_ident();
    std::string upper = unicode_upper(word);
    if (upper == "POLYGON") {
      auto ring = parse_polygon_ring(p);
      p.expect_rparen();
      return cond::StContains{std::move(ring)};
    }
    if (upper == "POINT") {
      p.expect_lparen();
      double x = p.parse_number_or_param();
      double y = p.parse_number_or_param();
      // The first ")" closes POINT, the second closes the call.
      p.expect_rparen();
      p.expect_rparen();
      return cond::StContainsPoint{y, x};
    }
    throw EngineError::expected("POINT or POLYGON", word);
  }
  if (name == "ST_WITHIN" || name == "ST_INTERSECTS") {
    auto ring = parse_polygon_arg(p);
    p.expect_rparen();
    if (name == "ST_WITHIN") return cond::StWithin{std::move(ring)};
    return cond::StIntersects{std::move(ring)};
  }
  if (name == "ST_DISTANCE") {
    auto [x, y] = parse_point_arg(p);
    p.expect_comma();
    double d = p.parse_number_or_param();
    p.expect_rparen();
    return cond::StDistance{std::move(field), y, x, d};
  }
  if (name == "ST_LENGTH" || name == "ST_PERIMETER" || name == "ST_AREA") {
    double n = p.parse_number_or_param();
    p.expect_rparen();
    if (name == "ST_LENGTH") return cond::StLength{std::move(field), n};
    if (name == "ST_PERIMETER") return cond::StPerimeter{std::move(field), n};
    return cond::StArea{std::move(field), n};
  }
  // Reached only for a name outside the eight, so is_spatial_function and the branches above must
  // list the same names.
  throw EngineError::expected("spatial function", name);
}

}  // namespace quvelon
