// Topology files: writer layout cases, write -> view -> load round trips that
// must equal the engine they came from, and damaged images that must be
// refused or answered with "nothing".
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "../pipeline/pipeline_fixture.h"
#include "engine/engine.h"
#include "storage/topology_format.h"
#include "engine/files/topology_load.h"
#include "storage/topology_view.h"
#include "engine/files/topology_build.h"
#include "storage/topology_writer.h"
#include "util/coding.h"
#include "util/json/value.h"
#include "util/seahash.h"

namespace quvelon {
namespace {

using testing_pipeline::Db;
using testing_pipeline::id;

TEST(TopologyWriter, EmptyEngineFileSizes) {
  Db db;
  const TopologyImages img = build_topology_images(*db.engine);
  const size_t want[] = {24, 40, 40, 24, 32, 24, 24, 32, 32};
  for (size_t i = 0; i < 9; ++i) EXPECT_EQ(img.files[i].size(), want[i]) << topology_format::kFileNames[i];
  EXPECT_EQ(img.files[0].substr(0, 8), std::string("QVNODE\0\0", 8));
  EXPECT_EQ(load_le<uint32_t>(img.files[0].data() + 8), 2u);
}

TEST(TopologyWriter, GroupVarintWidths) {
  std::string tags, bytes;
  const std::vector<uint64_t> v = {300, 1ull << 32, 5, 70000, 255};
  encode_group_varint(v, tags, bytes);
  ASSERT_EQ(tags.size(), 2u);
  EXPECT_EQ(static_cast<uint8_t>(tags[0]), 1 | (3 << 2) | (0 << 4) | (2 << 6));
  EXPECT_EQ(static_cast<uint8_t>(tags[1]), 0);  // the fifth value's tag in bits 0-1
  EXPECT_EQ(bytes.substr(0, 2), "\x2c\x01");
  EXPECT_EQ(bytes.size(), 2u + 8 + 1 + 4 + 1);
  const auto back = decode_group_varint(tags, bytes, v.size());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->first, v);
  EXPECT_EQ(back->second, bytes.size());
  EXPECT_FALSE(decode_group_varint(tags, bytes.substr(0, bytes.size() - 1), v.size()));
}

// A small graph: three collections' worth of nodes, a geometry, duplicate
// edges of two types, metadata (and an empty metadata object), and an edge
// whose target is removed before the write. Without the geometry the load
// stores the nodes in one pass; with it, one by one.
void fill(Db& db, bool geometry = true) {
  db.put("people", "ann", R"({"name":"Ann"})");
  db.put("people", "bob", R"({"name":"Bob"})");
  db.put("places", "rome", geometry ? R"({"geo":{"type":"Point","coordinates":[12.5,41.9]}})" : R"({"x":2})");
  db.put("places", "gone", R"({"x":1})");
  for (int i = 0; i < 300; ++i) db.put("bulk", "n" + std::to_string(i), R"({"i":1})");
  Engine& e = *db.engine;
  e.link("people/ann", "people/bob", "knows");
  e.link_meta("people/ann", "people/bob", "likes", R"({"since":2020,"note":"x"})");
  e.link_meta("people/bob", "places/rome", "visited", R"({})");
  e.link("people/ann", "places/gone", "visited");
  e.link("bulk/n7", "bulk/n8", "next");
  e.remove("places/gone");
}

// An empty engine holding the payload bytes of `src` at the same places, as
// an open holds payloads.bin before it loads the topology files.
Db payload_twin(const Db& src) {
  Db dst;
  const PayloadStore& from = src.engine->payload_store();
  if (const auto bytes = from.read(0, static_cast<uint32_t>(from.end()))) dst.engine->store_payload(*bytes);
  return dst;
}

// A node's out- or in-edges as text, in list order.
std::vector<std::string> edges_text(const Engine& e, uint64_t node, bool forward) {
  std::vector<std::string> out;
  const auto view = forward ? e.out_edges(node) : e.in_edges(node);
  for (const AdjEntry& a : view) {
    const auto n = e.node_by_id(a.neighbour);
    const std::string* t = e.edge_store().type_name(a.edge_type);
    const auto attrs = e.edge_attributes(a);
    out.push_back(std::string(n ? n->slug : "?") + "|" + (t ? *t : "?") + "|" +
                  (attrs ? payload_value_to_json(*attrs) : "-"));
  }
  return out;
}

std::vector<uint64_t> node_order(const Engine& e) {
  std::vector<uint64_t> ids;
  e.for_each_node([&](uint64_t nid, const NodeData&) { ids.push_back(nid); });
  return ids;
}

std::vector<uint64_t> members_of(const Engine& e, const char* collection) {
  std::vector<uint64_t> ids;
  e.collection_node_ids(seahash(collection)).for_each([&](uint64_t i) { ids.push_back(i); });
  return ids;
}

// Orders that no sort by id gives: a node stored again (last in its collection,
// same place in the node map), a freed place taken by a later node, and edges
// that reach a node in another order than their sources stand in.
void reorder(Db& db) {
  Engine& e = *db.engine;
  db.put("people", "ann", R"({"name":"Ann","v":2})");
  e.remove("bulk/n3");
  db.put("people", "cy", R"({"name":"Cy"})");
  e.link("bulk/n9", "people/bob", "knows");
  e.link("people/cy", "people/bob", "knows");
  e.link("bulk/n2", "people/bob", "knows");
  e.link("people/ann", "people/bob", "knows");  // a second ann -> bob "knows", after the others
  e.link("people/bob", "bulk/n250", "next");
  e.link("people/bob", "bulk/n1", "next");
}

// Writes the topology of an engine whose orders no sort gives and loads it
// into an empty one: the same nodes, places, orders and edges.
void round_trip(bool geometry) {
  Db src;
  fill(src, geometry);
  reorder(src);
  const TopologyImages img = build_topology_images(*src.engine);
  Db dst = payload_twin(src);
  load_topology(*dst.engine, img);
  const Engine& a = *src.engine;
  const Engine& b = *dst.engine;
  EXPECT_EQ(b.node_count(), a.node_count());
  a.for_each_node([&](uint64_t nid, const NodeData& d) {
    const auto got = b.node_by_id(nid);
    ASSERT_TRUE(got) << d.slug;
    EXPECT_EQ(got->slug, d.slug);
    EXPECT_EQ(got->collection, d.collection);
    EXPECT_EQ(got->spatial_meta, d.spatial_meta);
    EXPECT_EQ(got->location(), d.location());
    EXPECT_EQ(edges_text(b, nid, true), edges_text(a, nid, true)) << d.slug;
    EXPECT_EQ(edges_text(b, nid, false), edges_text(a, nid, false)) << d.slug;
  });
  EXPECT_EQ(a.node_by_id(id("places/rome"))->spatial_meta.has_value(), geometry);
  EXPECT_EQ(b.edge_count(), 10u);
  // Every node is found by its slug.
  a.for_each_node([&](uint64_t, const NodeData& d) { EXPECT_EQ(b.get(d.slug), a.get(d.slug)) << d.slug; });
  // The same orders: nodes, each collection's members, each node's lists.
  EXPECT_EQ(node_order(b), node_order(a));
  for (const char* c : {"people", "places", "bulk"}) EXPECT_EQ(members_of(b, c), members_of(a, c)) << c;
  EXPECT_EQ(members_of(b, "people"), (std::vector<uint64_t>{id("people/bob"), id("people/ann"), id("people/cy")}));
  EXPECT_EQ(edges_text(b, id("people/bob"), false),
            (std::vector<std::string>{"people/ann|knows|-", "people/ann|likes|{\"note\":\"x\",\"since\":2020}",
                                      "bulk/n9|knows|-", "people/cy|knows|-", "bulk/n2|knows|-",
                                      "people/ann|knows|-"}));

  // The paged view of the same images lists them in the same orders.
  Db paged = payload_twin(src);
  paged.engine->set_paged_topology(open_paged_topology(img));
  const PagedTopology& view = *paged.engine->paged_topology();
  for (uint32_t i = 0; i < view.edge_type_hashes().size(); ++i)
    paged.engine->name_edge_type(view.edge_type_hashes()[i], *view.edge_type_name(i));
  for (const char* c : {"people", "places", "bulk"}) EXPECT_EQ(members_of(*paged.engine, c), members_of(a, c)) << c;
  a.for_each_node([&](uint64_t nid, const NodeData& d) {
    EXPECT_EQ(edges_text(*paged.engine, nid, true), edges_text(a, nid, true)) << d.slug;
    EXPECT_EQ(edges_text(*paged.engine, nid, false), edges_text(a, nid, false)) << d.slug;
  });
  EXPECT_EQ(paged.engine->all_node_ids(), node_order(a));
}

TEST(Topology, WriteLoadRoundTripEqualsTheEngine) {
  for (const bool geometry : {true, false}) {
    SCOPED_TRACE(geometry ? "with a geometry" : "without geometries");
    round_trip(geometry);
  }
}

// nodes.bin and slugs.bin list the nodes by ascending id; each record keeps
// the node's place in the engine's order, which the load and the paged view
// follow. Files whose places are all zero (written while records followed the
// node order) are read in record order; places that are not each of 0 .. n - 1
// once are refused.
TEST(Topology, RecordsFollowIdsAndKeepTheNodeOrder) {
  Db src;
  fill(src, false);
  reorder(src);
  const Engine& a = *src.engine;
  TopologyImages img = build_topology_images(a);
  const TopologyView view = open_topology_files(img);
  ASSERT_EQ(view.node_count, a.node_count());
  std::vector<uint64_t> ids, places;
  for (uint64_t i = 0; i < view.node_count; ++i) {
    ids.push_back(topo_node_record(view, i)->node_id);
    EXPECT_EQ(seahash(*topo_string_at(view.slugs, view.node_count, i)), ids.back());
    EXPECT_EQ(load_le<uint64_t>(view.idx.data() + 32 + 16 * i), i);
    places.push_back(load_le<uint32_t>(view.nodes.data() + 24 + 32 * i + 28));
  }
  EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
  std::vector<uint64_t> by_place(ids.size());
  for (size_t i = 0; i < ids.size(); ++i) by_place.at(places[i]) = ids[i];
  EXPECT_EQ(by_place, node_order(a));

  auto loaded_order = [&](const TopologyImages& images) {
    Db dst = payload_twin(src);
    load_topology(*dst.engine, images);
    return node_order(*dst.engine);
  };
  EXPECT_EQ(loaded_order(img), node_order(a));
  std::string& nodes = img.files[0];
  for (uint64_t i = 0; i < view.node_count; ++i) nodes.replace(24 + 32 * i + 28, 4, std::string(4, '\0'));
  EXPECT_EQ(loaded_order(img), ids);
  Db paged = payload_twin(src);
  paged.engine->set_paged_topology(open_paged_topology(img));
  EXPECT_EQ(paged.engine->all_node_ids(), ids);

  nodes[24 + 28] = 1;
  nodes[24 + 32 + 28] = 1;  // two records in one place
  for (const bool paged_open : {false, true}) {
    try {
      if (paged_open) {
        (void)open_paged_topology(img);
      } else {
        (void)loaded_order(img);
      }
      ADD_FAILURE() << "loaded";
    } catch (const IoError& e) {
      EXPECT_STREQ(e.what(), "topology: nodes.bin is damaged: record 1 has no place of its own in the node order");
    }
  }
}

TEST(Topology, PagedViewAnswersLikeTheEngine) {
  Db src;
  fill(src);
  const Engine& a = *src.engine;
  const auto view = open_paged_topology(build_topology_images(a));
  EXPECT_EQ(view->node_count(), a.node_count());
  std::vector<uint64_t> ids;
  a.for_each_node([&](uint64_t nid, const NodeData&) { ids.push_back(nid); });
  for (const uint64_t nid : ids) {
    const auto rec = view->lookup_id(nid);
    ASSERT_TRUE(rec);
    const auto d = a.node_by_id(nid);
    EXPECT_EQ(view->slug_at(*rec), d->slug);
    EXPECT_EQ(view->id_at(*rec), nid);
    const auto r = view->node_record(*rec);
    EXPECT_EQ(r->payload_offset, d->payload_offset);
    EXPECT_EQ(view->collection_name(r->collection_index), d->collection);
    EXPECT_EQ(view->spatial_meta(*rec), d->spatial_meta);
    const auto fwd = view->adjacency(*rec, true);
    ASSERT_TRUE(fwd);
    EXPECT_EQ(fwd->size(), a.edge_store().out_list(nid) ? a.edge_store().out_list(nid)->size() : 0) << d->slug;
  }
  EXPECT_FALSE(view->lookup_id(0));
  EXPECT_FALSE(view->lookup_id(UINT64_MAX));
  // The metadata of ann -> bob "likes" is readable; the empty object kept none.
  const auto ann = *view->lookup_id(id("people/ann"));
  int with_meta = 0;
  const auto ann_edges = view->adjacency(ann, true);
  ASSERT_TRUE(ann_edges);
  for (const TopoAdjEntry& e : *ann_edges)
    if (e.meta_record != topology_format::kNone) {
      ++with_meta;
      EXPECT_EQ(view->edge_meta_text(e.meta_record), R"({"note":"x","since":2020})");
    }
  EXPECT_EQ(with_meta, 1);
  const auto bulk = view->collection_ids(seahash("bulk"));
  ASSERT_TRUE(bulk);
  EXPECT_EQ(bulk->size(), 300u);
  EXPECT_FALSE(view->collection_ids(seahash("nope")));
  EXPECT_EQ(view->adjacency(view->node_count(), true), std::nullopt);
}

TEST(Topology, HeadersAreChecked) {
  Db src;
  fill(src);
  const TopologyImages good = build_topology_images(*src.engine);
  EXPECT_EQ(check_topology_header(good.files[0].substr(0, 15), topology_format::kNodesMagic),
            "topology: bad or missing magic");
  std::string v3 = good.files[3];
  v3[8] = 3;
  EXPECT_EQ(check_topology_header(v3, topology_format::kIdxMagic),
            "topology: version 3 newer than supported 2");
  for (size_t f = 0; f < 6; ++f) {
    TopologyImages bad = good;
    bad.files[f][1] = 'X';
    Db dst;
    try {
      load_topology(*dst.engine, bad);
      ADD_FAILURE() << "accepted a bad header in file " << f;
    } catch (const IoError& e) {
      EXPECT_EQ(e.kind(), IoErrorKind::InvalidData);
      EXPECT_STREQ(e.what(), "topology: bad or missing magic");
    }
    EXPECT_EQ(dst.engine->node_count(), 0u);
  }
}

TEST(Topology, VersionOneNodesTakeTheirIdsFromSlugs) {
  Db src;
  src.put("c", "a", R"({})");
  src.put("c", "b", R"({})");
  TopologyImages img = build_topology_images(*src.engine);
  // Rewrite nodes.bin as version 1 (24-byte records without the id).
  std::string v1 = img.files[0].substr(0, 24);
  v1[8] = 1;
  for (size_t i = 0; i < 2; ++i) {
    const char* r = img.files[0].data() + 24 + 32 * i;
    v1.append(r + 8, 16);
    v1.append(4, '\xff');  // no spatial record
    v1.append(4, '\0');
  }
  img.files[0] = v1;
  const auto view = open_paged_topology(img);
  // Records follow the ids.
  const bool a_first = id("c/a") < id("c/b");
  EXPECT_EQ(view->id_at(a_first ? 0 : 1), id("c/a"));
  EXPECT_EQ(view->node_record(a_first ? 1 : 0)->node_id, id("c/b"));
  Db dst = payload_twin(src);
  load_topology(*dst.engine, img);
  EXPECT_TRUE(dst.engine->node_by_id(id("c/a")));
}

// Damaged counts and places are refused with the same texts on both roads
// of the load.
void refuse_damage(bool geometry) {
  Db src;
  fill(src, geometry);
  const TopologyImages good = build_topology_images(*src.engine);
  auto add_u64 = [](std::string& f, size_t at, int64_t delta) {
    uint64_t v = load_le<uint64_t>(f.data() + at) + static_cast<uint64_t>(delta);
    for (int i = 0; i < 8; ++i) f[at + i] = static_cast<char>(v >> (8 * i));
  };
  struct Case {
    const char* what;
    size_t file;
    std::function<void(std::string&)> spoil;
    const char* message;  // the start of the refusal
    bool paged_too;
  };
  const std::vector<Case> cases = {
      {"a node more than nodes.bin holds", 0, [&](std::string& f) { add_u64(f, 16, 1); },
       "topology: nodes.bin is damaged", true},
      {"a cut slug table", 4, [](std::string& f) { f.pop_back(); }, "topology: slugs.bin is damaged", true},
      {"an id table one entry short", 3, [](std::string& f) { f.resize(f.size() - 16); },
       "topology: idx.bin is damaged", true},
      {"an adjacency count off by one", 2, [&](std::string& f) { add_u64(f, 16, -1); },
       "topology: adj_rev.bin is damaged", true},
      {"bytes after the dictionary", 5, [](std::string& f) { f.push_back('x'); },
       "topology: dict.bin is damaged", true},
      {"a cut spatial record", 6, [](std::string& f) { f.resize(f.size() - 8); },
       "topology: spatial.bin is damaged", true},
      {"a payload longer than the store", 0, [](std::string& f) { f[24 + 16 + 3] = '\x7f'; },
       "topology: nodes.bin is damaged: record 0 points past the end of payloads.bin", false},
  };
  for (const Case& c : cases) {
    TopologyImages bad = good;
    c.spoil(bad.files[c.file]);
    Db dst = payload_twin(src);
    try {
      load_topology(*dst.engine, bad);
      ADD_FAILURE() << "loaded " << c.what;
    } catch (const IoError& e) {
      EXPECT_EQ(e.kind(), IoErrorKind::InvalidData);
      EXPECT_TRUE(std::string_view(e.what()).starts_with(c.message)) << c.what << ": " << e.what();
    }
    if (!c.paged_too) continue;
    EXPECT_THROW(open_paged_topology(bad), IoError) << c.what;
  }
}

TEST(Topology, CountsAndPlacesThatDisagreeWithTheirFilesAreRefused) {
  for (const bool geometry : {true, false}) {
    SCOPED_TRACE(geometry ? "with a geometry" : "without geometries");
    refuse_damage(geometry);
  }
}

// Two records naming one slug: the second is stored over the first, as one
// store after the other does (the one-pass load steps aside for them).
TEST(Topology, TwoRecordsOfOneSlugLoadAsStoredInTurn) {
  Db src;
  fill(src, false);
  const Engine& a = *src.engine;
  TopologyImages img = build_topology_images(a);
  std::string& slugs = img.files[4];
  const TopologyView view = open_topology_files(img);
  uint64_t n2 = view.node_count;
  for (uint64_t i = 0; i < view.node_count; ++i)
    if (topo_string_at(view.slugs, view.node_count, i) == "bulk/n2") n2 = i;
  ASSERT_LT(n2, view.node_count);
  slugs[load_le<uint64_t>(slugs.data() + 24 + 8 * n2) + 6] = '1';  // "bulk/n2" becomes a second "bulk/n1"
  Db dst = payload_twin(src);
  load_topology(*dst.engine, img);
  const Engine& b = *dst.engine;
  EXPECT_EQ(b.node_count(), a.node_count() - 1);
  EXPECT_FALSE(b.node_by_id(id("bulk/n2")));
  EXPECT_EQ(b.node_by_id(id("bulk/n1"))->location(), a.node_by_id(id("bulk/n2"))->location());
  std::vector<uint64_t> want = members_of(a, "bulk");
  std::erase(want, id("bulk/n1"));
  std::replace(want.begin(), want.end(), id("bulk/n2"), id("bulk/n1"));
  EXPECT_EQ(members_of(b, "bulk"), want);
  EXPECT_EQ(b.get("bulk/n1"), a.get("bulk/n2"));
}

// Slugs beyond ASCII load as they were stored, and bytes that are not UTF-8
// among them are still refused.
TEST(Topology, NonAsciiSlugsLoadAndBrokenOnesAreRefused) {
  Db src;
  src.put("people", "ann", R"({"name":"Ann"})");
  src.put("people", "zo\xC3\xAB", R"({"name":"Zoe"})");
  src.engine->link("people/ann", "people/zo\xC3\xAB", "knows");
  const TopologyImages good = build_topology_images(*src.engine);
  {
    Db dst = payload_twin(src);
    load_topology(*dst.engine, good);
    const auto zoe = dst.engine->node_by_id(id("people/zo\xC3\xAB"));
    ASSERT_TRUE(zoe);
    EXPECT_EQ(zoe->slug, "people/zo\xC3\xAB");
    EXPECT_EQ(edges_text(*dst.engine, id("people/ann"), true),
              std::vector<std::string>{"people/zo\xC3\xAB|knows|-"});
  }
  TopologyImages bad = good;
  std::string& slugs = bad.files[4];
  const size_t at = slugs.find("\xC3\xAB");
  ASSERT_NE(at, std::string::npos);
  slugs[at + 1] = 'x';  // a lead byte without its continuation
  Db dst = payload_twin(src);
  try {
    load_topology(*dst.engine, bad);
    ADD_FAILURE() << "loaded a slug that is not UTF-8";
  } catch (const IoError& e) {
    EXPECT_TRUE(std::string_view(e.what()).starts_with("topology: slugs.bin is damaged")) << e.what();
  }
}

TEST(Topology, DamagedImagesNeverReadOutside) {
  Db src;
  fill(src);
  Db plain;  // loads down the one-pass road
  fill(plain, false);
  const TopologyImages good = build_topology_images(*src.engine);
  const TopologyImages good_plain = build_topology_images(*plain.engine);
  std::mt19937 rng(17);
  for (int round = 0; round < 900; ++round) {
    const bool one_pass = round % 2 == 1;
    TopologyImages bad = one_pass ? good_plain : good;
    std::string& f = bad.files[rng() % 9];
    if (f.size() > 16) {
      if (round % 3 == 0) f.resize(16 + rng() % (f.size() - 16));
      else for (int k = 0; k < 4; ++k) f[16 + rng() % (f.size() - 16)] = static_cast<char>(rng());
    }
    Db dst = payload_twin(one_pass ? plain : src);
    try {
      load_topology(*dst.engine, bad);
    } catch (const IoError&) {
    }
    try {
      const auto view = open_paged_topology(bad);
      for (uint64_t i = 0; i < 40; ++i) {
        (void)view->lookup_id(id("bulk/n" + std::to_string(i)));
        (void)view->node_record(i);
        (void)view->slug_at(i);
        (void)view->spatial_meta(i);
        (void)view->adjacency(i, i % 2 == 0);
        (void)view->edge_meta_text(i);
      }
      (void)view->collection_ids(seahash("bulk"));
      (void)view->collection_ids(seahash("people"));
    } catch (const IoError&) {
    }
  }
}

}  // namespace
}  // namespace quvelon
