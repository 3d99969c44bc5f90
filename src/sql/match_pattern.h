// MATCH node and hop patterns: the building blocks every MATCH form reads its chain with.
//
//   node  := "(" ")" | "(" [var | 'slug' | $n] [":" collection] ["{" key ":" literal [","] ... "}"] ")"
//   hop   := ("-" | "<-") "-" ["{" range "}"]                         short form: --> or <--
//          | ("-" | "<-") "[" [var] [":" type] ["*" [n] [".." n]] ["{" k ":" v ... "}"] "]"
//            ("->" | "-") ["{" range "}"]                              bracket form
//   range := [n] ["," [n]]           {2,3} {2,} = 2..100000 {,3} = 1..3 {3} {} = 1..1
//
// Entry points (also used by the statement parser for MATCH ... INSERT):
//   parse_node_pattern(p)   cursor on "(": one NodePattern; ($n) must be bound to a string
//                           and ends the pattern at once (no collection, no map).
//   parse_hop_pattern(p)    cursor after a node pattern: every hop that follows, with its
//                           target node; property maps of those nodes and edges become Eq
//                           FieldConds (node pairs first, then edge pairs, per hop).
//                           Returns two empty lists when no hop follows.
//   parse_hop_bracket(p, &hop, ...)  the "[...]" body and its closing arrow, shared with
//                           MATCH SHORTEST.
// Depth bounds: a number is clamped to 0..2^32-1 and truncated (2.7 gives 2); a bound above
// kMaxHopDepth is InvalidValue("graph hop depth exceeds the maximum (100000)"), min above
// max InvalidValue("graph hop range invalid: min {} > max {}"). [*..3] is 1..3; [*] is 1..1.
// Everything inside the brackets must be understood: an unread token there is an error.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "plan/match_records.h"
#include "sql/parser.h"

namespace quvelon {

NodePattern parse_node_pattern(Parser& p);

struct HopChain {
  std::vector<PatternHop> hops;
  std::vector<FieldCond> conditions;
};
HopChain parse_hop_pattern(Parser& p);

// The "{min,max}" range after a hop; cursor on "{".
std::pair<uint32_t, uint32_t> parse_hop_range(Parser& p);

// What a bracket body held besides the hop's fields.
struct HopBracket {
  std::optional<std::string> var;  // the identifier first inside the brackets
  std::vector<std::pair<std::string, JsonValue>> props;
  bool star = false;  // a "*" range was written
};
// Cursor on the opening "-" or "<-" of a bracket hop; reads through the closing arrow and a
// following "{range}". Fills edge_type_hash, min/max_hops, backward and undirected of `hop`.
HopBracket parse_hop_bracket(Parser& p, PatternHop* hop);

// A hop depth bound from a number: clamped to 0..2^32-1, fraction cut.
uint32_t hop_bound(double x) noexcept;
// The two range errors; runs after every range read.
void check_hop_range(uint32_t min_hops, uint32_t max_hops);

}  // namespace quvelon
