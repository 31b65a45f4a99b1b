/*
 * Compiles a JSON Schema into an indexed form and checks JSON values against it, reporting
 * failures with their place in the value. Compiling copies the schema, walks it to record base
 * URIs, anchors and keyword slots, resolves the references to nodes of the copy, refuses loops
 * that would never move down the value, and last builds flags and a lookup table. Validation then
 * recurses over that result and carries a path, a record of evaluated members and items, and the
 * run's scope and depth. Nodes are known by their address in the copied document, so nothing may
 * change that copy once the walk has begun.
 */
#include "mcp/src/schema/validator.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <initializer_list>
#include <iterator>
#include <limits>
#include <string_view>
#include <unordered_map>
#include <utility>

#include <boost/json/serialize.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>

#include "base/text/quote.hpp"
#include "base/text/uri.hpp"
#include "base/text/utf8.hpp"

namespace velmar::mcp::schema {

namespace bj = boost::json;

namespace {

constexpr std::size_t kMaxDepth = 128;
// Bounds nested eval() calls, which $ref can make deeper than the schema itself. A tree schema
// whose child property refers back to the root spends two calls per level of the value, so 2047
// nested children still fit.
constexpr std::size_t kMaxEvalDepth = 4096;
constexpr std::uint32_t kMatchLimit = 1'000'000;
constexpr std::size_t kHeapLimitKiB = 32 * 1024;
// The base URI of a schema that gives no id of its own: resolve_uri() needs an absolute base even
// for a reference like #/definitions/a.
constexpr const char* kDefaultBase = "https://velmar.invalid/schema.json";

struct RegexFree {
  void operator()(pcre2_code* c) const noexcept { pcre2_code_free(c); }
};
using Regex = std::unique_ptr<pcre2_code, RegexFree>;

// The keywords validation reads, looked up once per schema object when the
// validator is built rather than on every validation.
constexpr std::string_view kKeywords[] = {"type", "enum", "const", "multipleOf", "maximum", "exclusiveMaximum", "minimum", "exclusiveMinimum", "maxLength", "minLength", "pattern", "items", "additionalItems", "prefixItems", "maxItems", "minItems", "uniqueItems", "contains", "minContains", "maxContains", "maxProperties", "minProperties", "required", "properties", "patternProperties", "additionalProperties", "propertyNames", "dependencies", "dependentRequired", "dependentSchemas", "allOf", "anyOf", "oneOf", "not", "if", "then", "else", "unevaluatedItems", "unevaluatedProperties", "$dynamicRef", "$dynamicAnchor", "$recursiveAnchor"};
constexpr std::size_t kKeywordCount = std::size(kKeywords);
// Runs at compile time only. A misspelt name reaches the throw, which no constant expression may
// do, so the build fails instead of a wrong slot being read.
consteval std::size_t kw(std::string_view name) {
  for (std::size_t i = 0; i < kKeywordCount; ++i)
    if (kKeywords[i] == name) return i;
  throw "not a keyword";
}
// The values point into the schema document; a null slot means that the schema lacks the keyword.
// Names outside kKeywords are dropped, so a keyword that validation is to read from here must be
// in that list first.
struct Keywords {
  std::array<const bj::value*, kKeywordCount> slot{};
  const bj::value* operator[](std::size_t i) const noexcept { return slot[i]; }
  static Keywords of(const bj::object& o) {
    Keywords k;
    for (const auto& m : o)
      for (std::size_t i = 0; i < kKeywordCount; ++i)
        if (kKeywords[i] == m.key()) k.slot[i] = &m.value();
    return k;
  }
};

struct NodeInfo {
  std::string base;                  // the base URI its references resolve against
  const bj::value* resource = nullptr;  // the root of its schema resource
  Keywords keywords;
  // Its $ref's and its $dynamicRef's (or $recursiveRef's) targets, once resolved.
  const bj::value* ref = nullptr;
  const bj::value* dyn_ref = nullptr;
  // The types its "type" keyword admits, one bit per type of type_bit.
  std::uint8_t types = 0;
  // Which groups of keywords it holds, so that validation skips the rest.
  bool in_place = false, numbers = false, strings = false, arrays = false, objects = false;
};

// One bit per JSON Schema type; an integer is a number too.
std::uint8_t type_bit(std::string_view type) {
  // The position gives the bit: null is 1, integer 4, number 8, string 16. The order must match
  // instance_types(). A name not listed gives 0 and so admits nothing.
  constexpr std::string_view kTypes[] = {"null", "boolean", "integer", "number", "string", "array", "object"};
  for (std::size_t i = 0; i < std::size(kTypes); ++i)
    if (kTypes[i] == type) return static_cast<std::uint8_t>(1u << i);
  return 0;
}
// The bits of every type the value belongs to, to be matched with NodeInfo::types by a bitwise
// and. The integer 5, like the double 5.0, gives 4 + 8 = 12, which meets both integer and number;
// 1.5 gives 8 and meets only number.
std::uint8_t instance_types(const bj::value& v) {
  switch (v.kind()) {
    case bj::kind::null: return 1u << 0;
    case bj::kind::bool_: return 1u << 1;
    case bj::kind::int64:
    case bj::kind::uint64: return (1u << 2) | (1u << 3);
    case bj::kind::double_: {
      const double d = v.get_double();
      return std::isfinite(d) && std::trunc(d) == d ? (1u << 2) | (1u << 3) : 1u << 3;
    }
    case bj::kind::string: return 1u << 4;
    case bj::kind::array: return 1u << 5;
    case bj::kind::object: return 1u << 6;
  }
  return 0;
}

// The schema objects' information by address, for validation: open
// addressing over a power of two, so that finding a subschema's entry costs
// a multiplication and a probe or two rather than a hash table's walk.
class NodeIndex {
 public:
  // Room for at least twice the nodes leaves free slots for insertion to find: 9 nodes need 18, so
  // 16 doubles to 32. The power of two lets mask_ replace a modulo.
  void build(const std::unordered_map<const bj::value*, NodeInfo>& nodes) {
    std::size_t capacity = 16;
    while (capacity < nodes.size() * 2) capacity *= 2;
    slots_.assign(capacity, Slot{});
    mask_ = capacity - 1;
    for (const auto& [key, info] : nodes) {
      std::size_t i = home(key);
      while (slots_[i].key != nullptr) i = (i + 1) & mask_;
      // Keeps the address of the map's own entry. An unordered_map does not move its elements when
      // it grows, but the map must outlive the index, and a node added later is not found.
      slots_[i] = Slot{key, &info};
    }
  }
  // The key must be a node that build() saw. There is no exit for an unknown address, so whatever
  // eval() can reach as a schema object has to be walked first.
  const NodeInfo& at(const bj::value* key) const {
    for (std::size_t i = home(key);; i = (i + 1) & mask_)
      if (slots_[i].key == key) return *slots_[i].info;
  }

 private:
  struct Slot {
    const bj::value* key = nullptr;
    const NodeInfo* info = nullptr;
  };
  std::size_t home(const bj::value* key) const {
    // Drops the low four bits, which alignment makes much alike, then multiplies and takes higher
    // bits of the product, so that neighbouring nodes spread over the table.
    return static_cast<std::size_t>((reinterpret_cast<std::uintptr_t>(key) >> 4) * 0x9E3779B97F4A7C15ull >> 20) & mask_;
  }
  std::vector<Slot> slots_;
  std::size_t mask_ = 0;
};

// Accepts http and https, with or without one trailing #, as the same dialect. Any other URI gives
// nullopt, which compile() turns into a SchemaError.
std::optional<Dialect> dialect_of(std::string_view uri) {
  if (uri.ends_with('#')) uri.remove_suffix(1);
  if (uri.starts_with("https://")) uri.remove_prefix(8);
  else if (uri.starts_with("http://")) uri.remove_prefix(7);
  else return std::nullopt;
  if (uri == "json-schema.org/draft-04/schema") return Dialect::Draft4;
  if (uri == "json-schema.org/draft-06/schema") return Dialect::Draft6;
  if (uri == "json-schema.org/draft-07/schema") return Dialect::Draft7;
  if (uri == "json-schema.org/draft/2019-09/schema") return Dialect::Draft2019;
  if (uri == "json-schema.org/draft/2020-12/schema") return Dialect::Draft2020;
  return std::nullopt;
}

const char* type_name(const bj::value& v) {
  switch (v.kind()) {
    case bj::kind::null: return "null";
    case bj::kind::bool_: return "boolean";
    case bj::kind::int64:
    case bj::kind::uint64: return "integer";
    case bj::kind::double_: {
      const double d = v.get_double();
      return std::isfinite(d) && std::trunc(d) == d ? "integer" : "number";
    }
    case bj::kind::string: return "string";
    case bj::kind::array: return "array";
    case bj::kind::object: return "object";
  }
  return "value";
}

// The type or types a "type" keyword asks for, as a failure names them.
std::string wanted_types(const bj::value& t) {
  if (t.is_string()) return std::string(t.get_string());
  std::string out;
  for (const auto& e : t.get_array())
    if (e.is_string()) out += (out.empty() ? "" : " or ") + std::string(e.get_string());
  return out;
}

double number_of(const bj::value& v) {
  if (v.is_int64()) return static_cast<double>(v.get_int64());
  if (v.is_uint64()) return static_cast<double>(v.get_uint64());
  return v.get_double();
}

bool json_equal(const bj::value& a, const bj::value& b) {
  if (a.is_number() && b.is_number()) {
    // Two int64 values are compared as integers, since as doubles 2^53 and 2^53 + 1 would be
    // equal. Mixed kinds go through double, so 1 equals 1.0; that is why numbers are handled
    // before the kinds are compared.
    if (a.is_int64() && b.is_int64()) return a.get_int64() == b.get_int64();
    return number_of(a) == number_of(b);
  }
  if (a.kind() != b.kind()) return false;
  if (a.is_array()) {
    const auto &x = a.get_array(), &y = b.get_array();
    if (x.size() != y.size()) return false;
    for (std::size_t i = 0; i < x.size(); ++i)
      if (!json_equal(x[i], y[i])) return false;
    return true;
  }
  if (a.is_object()) {
    const auto &x = a.get_object(), &y = b.get_object();
    if (x.size() != y.size()) return false;
    for (const auto& kv : x) {
      const auto* other = y.if_contains(kv.key());
      if (other == nullptr || !json_equal(kv.value(), *other)) return false;
    }
    return true;
  }
  return a == b;
}

std::string number_text(const bj::value& v) { return bj::serialize(v); }

// Where validation is inside the instance: member names as views and item
// indexes as numbers, written as a JSON Pointer only when a failure names it.
class Path {
 public:
  void push(std::string_view key) { push(Token{key, 0, false}); }
  void push(std::size_t index) { push(Token{{}, index, true}); }
  void pop() {
    // Tested before size_ goes down: at 17 tokens the last one is in deeper_, at 16 it is in the
    // inline array and needs no removal.
    if (size_ > kInline) deeper_.pop_back();
    --size_;
  }
  // An empty path gives the empty string, the pointer to the whole value. Member a/b followed by
  // item 2 gives /a~1b/2.
  std::string pointer() const {
    std::string out;
    for (std::size_t i = 0; i < size_; ++i) {
      const Token& t = i < kInline ? inline_[i] : deeper_[i - kInline];
      out.push_back('/');
      if (t.is_index) {
        out += std::to_string(t.index);
        continue;
      }
      for (char c : t.key) {
        if (c == '~') out += "~0";
        else if (c == '/') out += "~1";
        else out.push_back(c);
      }
    }
    return out;
  }

 private:
  struct Token {
    std::string_view key;
    std::size_t index = 0;
    bool is_index = false;
  };
  // Arguments rarely nest deeper: those levels cost no allocation.
  static constexpr std::size_t kInline = 16;
  void push(Token t) {
    if (size_ < kInline) inline_[size_] = t;
    else deeper_.push_back(t);
    ++size_;
  }
  std::array<Token, kInline> inline_;
  std::vector<Token> deeper_;
  std::size_t size_ = 0;
};

// What a subschema evaluated, for unevaluatedProperties and unevaluatedItems.
struct Evaluated {
  std::vector<std::string_view> props;
  bool all_props = false;
  std::size_t items = 0;
  bool all_items = false;
  // Single positions that contains matched, which need not form a run from the front. With items
  // at 2 and a mark on 4, has_item() leaves 2 and 3 open.
  std::vector<std::size_t> item_marks;

  void merge(const Evaluated& o) {
    props.insert(props.end(), o.props.begin(), o.props.end());
    all_props = all_props || o.all_props;
    items = std::max(items, o.items);
    all_items = all_items || o.all_items;
    item_marks.insert(item_marks.end(), o.item_marks.begin(), o.item_marks.end());
  }
  bool has_prop(std::string_view name) const {
    if (all_props) return true;
    for (auto p : props)
      if (p == name) return true;
    return false;
  }
  bool has_item(std::size_t i) const {
    if (all_items || i < items) return true;
    for (auto m : item_marks)
      if (m == i) return true;
    return false;
  }
};

}  // namespace

// The finished schema with the steps that build it and the checks that read it. Its maps hold
// addresses inside doc, so doc must be filled before walk() and stay in place.
struct Validator::Compiled {
  bj::value doc;
  Dialect dialect = Dialect::Draft2020;
  std::unordered_map<const bj::value*, NodeInfo> nodes;
  std::unordered_map<std::string, const bj::value*> resources;
  std::unordered_map<std::string, const bj::value*> anchors;
  std::unordered_map<std::string, const bj::value*> dynamic_anchors;
  std::unordered_map<const bj::value*, const bj::value*> refs;      // object with $ref -> target
  std::unordered_map<const bj::value*, const bj::value*> dyn_refs;  // object with $dynamicRef/$recursiveRef -> target
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view v) const noexcept { return std::hash<std::string_view>{}(v); }
  };
  std::unordered_map<std::string, Regex, Hash, std::equal_to<>> regexes;
  pcre2_match_context* match_context = nullptr;
  NodeIndex index;
  // Whether any subschema reads what the others evaluated (unevaluated*), and
  // whether any reference is dynamic: without them validation keeps neither
  // the evaluated names nor the resources it passed through.
  bool tracks_annotations = false;
  bool dynamic_scope = false;

  // Once every node is known: the reference targets in each node's entry,
  // the index and the two flags.
  void finish() {
    // Needs resolve_all() to be done, as that can still add nodes and references. The entries are
    // changed in place, so their addresses stay valid for the index.
    for (auto& [node, info] : nodes) {
      if (auto r = refs.find(node); r != refs.end()) info.ref = r->second;
      if (auto r = dyn_refs.find(node); r != dyn_refs.end()) info.dyn_ref = r->second;
      if (info.keywords[kw("unevaluatedProperties")] != nullptr || info.keywords[kw("unevaluatedItems")] != nullptr)
        tracks_annotations = true;
      const auto any = [&](std::initializer_list<std::size_t> keys) {
        for (auto k : keys)
          if (info.keywords[k] != nullptr) return true;
        return false;
      };
      // then and else are left out because they count only beside if, just as minContains and
      // maxContains count only beside contains. A keyword missing from its group here is skipped
      // by eval_object() when it stands alone.
      info.in_place = any({kw("allOf"), kw("anyOf"), kw("oneOf"), kw("not"), kw("if")});
      info.numbers = any({kw("multipleOf"), kw("maximum"), kw("exclusiveMaximum"), kw("minimum"), kw("exclusiveMinimum")});
      info.strings = any({kw("maxLength"), kw("minLength"), kw("pattern")});
      info.arrays = any({kw("items"), kw("additionalItems"), kw("prefixItems"), kw("maxItems"), kw("minItems"),
                         kw("uniqueItems"), kw("contains"), kw("unevaluatedItems")});
      info.objects = any({kw("maxProperties"), kw("minProperties"), kw("required"), kw("properties"),
                          kw("patternProperties"), kw("additionalProperties"), kw("propertyNames"), kw("dependencies"),
                          kw("dependentRequired"), kw("dependentSchemas"), kw("unevaluatedProperties")});
      if (const auto* t = info.keywords[kw("type")]) {
        if (t->is_string()) info.types = type_bit(t->get_string());
        if (t->is_array())
          for (const auto& e : t->get_array())
            if (e.is_string()) info.types |= type_bit(e.get_string());
      }
    }
    tracks_annotations = tracks_annotations && modern();
    dynamic_scope = !dyn_refs.empty();
    index.build(nodes);
  }

  ~Compiled() {
    if (match_context != nullptr) pcre2_match_context_free(match_context);
  }

  bool modern() const { return dialect == Dialect::Draft2019 || dialect == Dialect::Draft2020; }

  // ---- building ----

  static std::string resolve_uri(const std::string& base, std::string_view ref) {
    // parse_uri takes only an absolute URI, while the reference may be relative. Against a base
    // ending in dir/a.json, b.json gives dir/b.json and #x keeps the base with a new fragment.
    auto b = boost::urls::parse_uri(base);
    auto r = boost::urls::parse_uri_reference(ref);
    if (!b || !r) throw SchemaError(fmt::format("invalid reference {}", base::text::quoted(ref)));
    boost::urls::url out;
    if (!boost::urls::resolve(*b, *r, out)) throw SchemaError(fmt::format("invalid reference {}", base::text::quoted(ref)));
    return std::string(out.buffer());
  }

  static std::pair<std::string, std::string> split_fragment(const std::string& uri) {
    const auto hash = uri.find('#');
    if (hash == std::string::npos) return {uri, ""};
    return {uri.substr(0, hash), uri.substr(hash + 1)};
  }

  void compile_pattern(const std::string& pattern) {
    if (regexes.contains(pattern)) return;
    pcre2_compile_context* cc = pcre2_compile_context_create(nullptr);
    pcre2_set_compile_extra_options(cc, PCRE2_EXTRA_ALT_BSUX);
    int code = 0;
    PCRE2_SIZE offset = 0;
    // The options bring PCRE2 closer to JavaScript's syntax. PCRE2_DOLLAR_ENDONLY matters for
    // results: without it ^a$ would also match an a followed by a line feed.
    // PCRE2_ALLOW_EMPTY_CLASS makes [] a class that matches nothing instead of an unfinished one.
    pcre2_code* re = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                   PCRE2_UTF | PCRE2_ALT_BSUX | PCRE2_DOLLAR_ENDONLY | PCRE2_ALLOW_EMPTY_CLASS, &code,
                                   &offset, cc);
    pcre2_compile_context_free(cc);
    if (re == nullptr) {
      PCRE2_UCHAR buf[256];
      pcre2_get_error_message(code, buf, sizeof buf);
      throw SchemaError(fmt::format("pattern {} does not compile: {}", base::text::quoted(pattern),
                                    reinterpret_cast<const char*>(buf)));
    }
    regexes.emplace(pattern, Regex(re));
  }

  // Records a schema and everything below it. base and resource are passed by value, so an id
  // changes them for this node and its children but not for its siblings.
  void walk(const bj::value& node, std::string base, const bj::value* resource, std::size_t depth) {
    if (depth > kMaxDepth) throw SchemaError("the schema nests deeper than 128 levels");
    if (nodes.contains(&node)) return;
    if (node.is_bool()) {
      nodes.emplace(&node, NodeInfo{base, resource});
      return;
    }
    if (!node.is_object()) throw SchemaError("a schema must be an object or a boolean");
    const auto& o = node.get_object();
    const char* id_key = dialect == Dialect::Draft4 ? "id" : "$id";
    if (const auto* id = o.if_contains(id_key); id != nullptr && id->is_string()) {
      const std::string_view text = id->get_string();
      // Up to draft-07 an id like #foo only names an anchor: the base and the resource stay as
      // they are.
      if (!modern() && text.starts_with('#')) {
        anchors[split_fragment(base).first + text.data()] = &node;
      } else {
        const auto [uri, fragment] = split_fragment(resolve_uri(base, text));
        if (!fragment.empty() && modern()) throw SchemaError(fmt::format("$id {} has a fragment", base::text::quoted(text)));
        if (!fragment.empty()) anchors[uri + "#" + fragment] = &node;
        // This node starts a resource of its own. With base dir/a.json, an id of b.json makes
        // dir/b.json the base for references in it and below it.
        base = uri;
        resource = &node;
        resources[uri] = &node;
      }
    }
    if (modern()) {
      if (const auto* a = o.if_contains("$anchor"); a != nullptr && a->is_string())
        anchors[base + "#" + std::string(a->get_string())] = &node;
      if (const auto* a = o.if_contains("$dynamicAnchor"); a != nullptr && a->is_string()) {
        anchors[base + "#" + std::string(a->get_string())] = &node;
        dynamic_anchors[base + "#" + std::string(a->get_string())] = &node;
      }
    }
    // Recorded after the id has been read, so a $ref beside the id resolves against the new base,
    // and before the children, which need not be done for the node to count as seen.
    nodes.emplace(&node, NodeInfo{base, resource, Keywords::of(o)});
    if (const auto* p = o.if_contains("pattern"); p != nullptr && p->is_string()) compile_pattern(std::string(p->get_string()));
    // items is in this list and the next: one schema is taken here, an array of them there. Values
    // of other kinds are passed over.
    for (const char* key : {"additionalItems", "additionalProperties", "contains", "propertyNames", "not", "if", "then",
                            "else", "unevaluatedItems", "unevaluatedProperties", "items"})
      if (const auto* s = o.if_contains(key); s != nullptr && (s->is_object() || s->is_bool()))
        walk(*s, base, resource, depth + 1);
    for (const char* key : {"allOf", "anyOf", "oneOf", "items", "prefixItems"})
      if (const auto* s = o.if_contains(key); s != nullptr && s->is_array())
        for (const auto& e : s->get_array()) walk(e, base, resource, depth + 1);
    // $defs and definitions are never applied by themselves, but walking them registers their ids
    // and anchors before any reference is resolved.
    for (const char* key : {"properties", "patternProperties", "$defs", "definitions", "dependentSchemas", "dependencies"})
      if (const auto* s = o.if_contains(key); s != nullptr && s->is_object())
        for (const auto& kv : s->get_object()) {
          if (std::string_view(key) == "patternProperties") compile_pattern(std::string(kv.key()));
          if (std::string_view(key) == "dependencies" && kv.value().is_array()) continue;
          walk(kv.value(), base, resource, depth + 1);
        }
  }

  const bj::value* resolve_ref(const bj::value& holder, std::string_view ref) {
    const auto& info = nodes.at(&holder);
    const auto [uri, fragment] = split_fragment(resolve_uri(info.base, ref));
    auto res = resources.find(uri);
    if (res == resources.end())
      throw SchemaError(fmt::format("remote reference {} is not supported", base::text::quoted(ref)));
    const bj::value* target = res->second;
    // A fragment that starts with / is a JSON Pointer from the resource root, any other names an
    // anchor, and an empty one is the root itself.
    if (!fragment.empty() && fragment.front() == '/') {
      std::string_view rest(fragment);
      while (!rest.empty()) {
        // rest begins with / on every round: /definitions/a~1b gives first definitions, then a~1b,
        // which becomes a/b below.
        rest.remove_prefix(1);
        const auto slash = rest.find('/');
        std::string token = base::text::uri_decode(rest.substr(0, slash));
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
        std::string unescaped;
        for (std::size_t i = 0; i < token.size(); ++i) {
          if (token[i] == '~' && i + 1 < token.size() && (token[i + 1] == '0' || token[i + 1] == '1')) {
            unescaped.push_back(token[i + 1] == '0' ? '~' : '/');
            ++i;
          } else {
            unescaped.push_back(token[i]);
          }
        }
        if (target->is_object() && target->get_object().contains(unescaped)) {
          target = &target->get_object().at(unescaped);
        } else if (target->is_array() && !unescaped.empty() &&
                   unescaped.find_first_not_of("0123456789") == std::string::npos &&
                   std::stoull(unescaped) < target->get_array().size()) {
          target = &target->get_array()[std::stoull(unescaped)];
        } else {
          throw SchemaError(fmt::format("reference {} points at nothing", base::text::quoted(ref)));
        }
      }
    } else if (!fragment.empty()) {
      auto a = anchors.find(uri + "#" + fragment);
      if (a == anchors.end()) throw SchemaError(fmt::format("reference {} names no anchor", base::text::quoted(ref)));
      target = a->second;
    }
    // A pointer can lead to a place that walk() does not take for a schema, such as a member of an
    // unknown keyword. It is walked now, with the base of the resource it was found from, because
    // eval() needs an entry for it.
    if (!nodes.contains(target)) {
      const auto& rinfo = nodes.at(res->second);
      walk(*target, rinfo.base, res->second, 0);
    }
    return target;
  }

  void resolve_all() {
    // Resolving may walk more nodes; iterate over a snapshot until stable.
    std::size_t done = 0;
    // Each pass works on a snapshot because walk() may insert into nodes and so invalidate its
    // iterators. With 10 nodes and 3 more found on the way, done is 10 against 13, so a second
    // pass resolves those 3 and, finding no more, ends the loop.
    while (done != nodes.size()) {
      std::vector<const bj::value*> list;
      for (const auto& [n, info] : nodes) list.push_back(n);
      done = list.size();
      for (const auto* n : list) {
        if (!n->is_object()) continue;
        const auto& o = n->get_object();
        if (const auto* r = o.if_contains("$ref"); r != nullptr && r->is_string() && !refs.contains(n))
          refs[n] = resolve_ref(*n, r->get_string());
        const char* dyn = dialect == Dialect::Draft2020 ? "$dynamicRef" : dialect == Dialect::Draft2019 ? "$recursiveRef" : nullptr;
        if (dyn != nullptr)
          if (const auto* r = o.if_contains(dyn); r != nullptr && r->is_string() && !dyn_refs.contains(n))
            dyn_refs[n] = resolve_ref(*n, r->get_string());
      }
    }
  }

  // In-place edges: schemas applied to the same instance.
  void in_place(const bj::value* n, std::vector<const bj::value*>& out) const {
    // Lists what eval() may apply without moving into a member or an item. A new keyword of that
    // sort has to be added here too, or refuse_cycles() will not follow it.
    if (!n->is_object()) return;
    const auto& o = n->get_object();
    if (auto r = refs.find(n); r != refs.end()) out.push_back(r->second);
    if (auto r = dyn_refs.find(n); r != dyn_refs.end()) out.push_back(r->second);
    for (const char* key : {"allOf", "anyOf", "oneOf"})
      if (const auto* s = o.if_contains(key); s != nullptr && s->is_array())
        for (const auto& e : s->get_array()) out.push_back(&e);
    for (const char* key : {"not", "if", "then", "else"})
      if (const auto* s = o.if_contains(key)) out.push_back(s);
    for (const char* key : {"dependentSchemas", "dependencies"})
      if (const auto* s = o.if_contains(key); s != nullptr && s->is_object())
        for (const auto& kv : s->get_object())
          if (!kv.value().is_array()) out.push_back(&kv.value());
  }

  void refuse_cycles() const {
    // 0 unseen, 1 on the path, 2 done.
    std::unordered_map<const bj::value*, int> colour;
    // Depth-first with a stack of its own, so a long chain of references does not use up the call
    // stack.
    std::vector<std::pair<const bj::value*, std::vector<const bj::value*>>> stack;
    for (const auto& [start, info] : nodes) {
      if (colour[start] != 0) continue;
      std::vector<const bj::value*> next;
      in_place(start, next);
      stack.emplace_back(start, std::move(next));
      colour[start] = 1;
      while (!stack.empty()) {
        auto& [node, pending] = stack.back();
        if (pending.empty()) {
          colour[node] = 2;
          stack.pop_back();
          continue;
        }
        // Taken out before the stack grows: emplace_back below may move its elements, after which
        // node and pending no longer refer to anything.
        const bj::value* child = pending.back();
        pending.pop_back();
        const int c = colour[child];
        // The child is still on the current path, as with an allOf that refers to its own schema:
        // eval() would go round with the same value. A loop through properties or items is not
        // listed by in_place() and is allowed, as each round moves down a finite value.
        if (c == 1) throw SchemaError("a $ref cycle that consumes no instance");
        if (c == 2) continue;
        colour[child] = 1;
        std::vector<const bj::value*> more;
        in_place(child, more);
        stack.emplace_back(child, std::move(more));
      }
    }
  }

  // ---- validating ----

  struct Run {
    std::vector<Failure>* out;  // null: only the verdict counts
    std::vector<const bj::value*> scope;
    std::size_t depth = 0;
    bool fail(const Path& ptr, std::string message) {
      if (out != nullptr) out->push_back(Failure{ptr.pointer(), std::move(message)});
      return false;
    }
  };

  bool pattern_matches(std::string_view pattern, std::string_view text, bool& limit_hit) const {
    // No check for a missing entry: walk() compiled every pattern keyword and every
    // patternProperties key it met, so only those may be passed in.
    const auto& re = regexes.find(pattern)->second;
    // Only whether it matches is read: one pair of offsets per thread will do.
    struct MatchData {
      pcre2_match_data* md = pcre2_match_data_create(1, nullptr);
      ~MatchData() { pcre2_match_data_free(md); }
    };
    thread_local MatchData data;
    const int rc =
        pcre2_match(re.get(), reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0, data.md, match_context);
    if (rc == PCRE2_ERROR_MATCHLIMIT || rc == PCRE2_ERROR_HEAPLIMIT || rc == PCRE2_ERROR_DEPTHLIMIT ||
        rc == PCRE2_ERROR_NOMEMORY) {
      // Tells the caller that the answer is unknown rather than no. The flag is only ever set
      // here, so the caller starts it at false.
      limit_hit = true;
      return false;
    }
    // 0 is a match as well: it says that the pattern's groups did not fit into the single pair of
    // offsets.
    return rc >= 0;
  }

  // A branch's verdict alone, with its annotations when it holds.
  bool branch(const bj::value& s, const bj::value& inst, Path& ptr, Evaluated& ev, Run& run) const {
    // No failure list, so what goes wrong inside a trial leaves no trace; the depth is carried
    // over, so nesting through branches still meets the limit.
    Run quiet{nullptr, run.scope, run.depth};
    Evaluated local;
    const bool ok = eval(s, inst, ptr, local, quiet);
    if (ok) ev.merge(local);
    return ok;
  }

  // Picks the schema a dynamic reference means in this run; fixed is the target found at compile
  // time and the answer whenever nothing dynamic applies.
  const bj::value* dynamic_target(const Keywords& o, const bj::value* fixed, Run& run) const {
    if (dialect == Dialect::Draft2020) {
      const std::string ref(o[kw("$dynamicRef")]->get_string());
      const auto hash = ref.find('#');
      if (hash == std::string::npos) return fixed;
      const std::string name = ref.substr(hash + 1);
      const auto* anchor = fixed->is_object() ? nodes.at(fixed).keywords[kw("$dynamicAnchor")] : nullptr;
      // Only a target that itself carries the $dynamicAnchor of that name makes the reference
      // dynamic; otherwise it acts like $ref.
      if (anchor == nullptr || !anchor->is_string() || anchor->get_string() != name) return fixed;
      // The outermost match wins: when a strict tree refers to a tree and both declare the anchor
      // node, scope holds the strict tree first, and the tree's inner references lead back to it.
      for (const auto* r : run.scope) {
        auto it = dynamic_anchors.find(nodes.at(r).base + "#" + name);
        if (it != dynamic_anchors.end()) return it->second;
      }
      return fixed;
    }
    // $recursiveRef: the outermost resource that declares $recursiveAnchor.
    auto recursive = [](const bj::value* n) {
      const auto* a = n->is_object() ? n->get_object().if_contains("$recursiveAnchor") : nullptr;
      return a != nullptr && a->is_bool() && a->get_bool();
    };
    if (!recursive(fixed)) return fixed;
    for (const auto* r : run.scope)
      if (recursive(r)) return r;
    return fixed;
  }

  bool eval(const bj::value& s, const bj::value& inst, Path& ptr, Evaluated& ev, Run& run) const {
    if (s.is_bool()) {
      if (s.get_bool()) return true;
      return run.fail(ptr, "no value is allowed here");
    }
    if (!s.is_object()) return true;
    if (++run.depth > kMaxEvalDepth) {
      --run.depth;
      return run.fail(ptr, "the schema nests too deep to evaluate");
    }
    const auto& info = index.at(&s);
    const bool entered = dynamic_scope && (run.scope.empty() || run.scope.back() != info.resource);
    if (entered) run.scope.push_back(info.resource);
    const bool ok = eval_object(info, inst, ptr, ev, run);
    if (entered) run.scope.pop_back();
    --run.depth;
    return ok;
  }

  bool eval_object(const NodeInfo& info, const bj::value& inst, Path& ptr, Evaluated& ev, Run& run) const {
    const Keywords& o = info.keywords;
    // Each check stands before && ok, so it runs even after a failure and its failures are
    // reported too.
    bool ok = true;
    // Siblings of a $ref apply in every dialect, as they do for ajv, the
    // validator most MCP servers' own checks agree with.
    if (info.ref != nullptr) ok = eval(*info.ref, inst, ptr, ev, run) && ok;
    if (info.dyn_ref != nullptr) ok = eval(*dynamic_target(o, info.dyn_ref, run), inst, ptr, ev, run) && ok;
    ok = check_type_and_values(info, inst, ptr, run) && ok;
    if (info.numbers && inst.is_number()) ok = check_number(o, inst, ptr, run) && ok;
    if (info.strings && inst.is_string()) ok = check_string(o, inst.get_string(), ptr, run) && ok;
    // Must come before the array and object checks: their unevaluated keywords read what the
    // references and these branches put into ev.
    if (info.in_place) ok = check_in_place(o, inst, ptr, ev, run) && ok;
    if (info.arrays && inst.is_array()) ok = check_array(o, inst.get_array(), ptr, ev, run) && ok;
    if (info.objects && inst.is_object()) ok = check_object(o, inst, ptr, ev, run) && ok;
    return ok;
  }

  bool check_type_and_values(const NodeInfo& info, const bj::value& inst, const Path& ptr, Run& run) const {
    const Keywords& o = info.keywords;
    bool ok = true;
    if (const auto* t = o[kw("type")]) {
      // A "type" that is neither a name nor a list admits everything.
      const bool match = (!t->is_string() && !t->is_array()) || (info.types & instance_types(inst)) != 0;
      if (!match) ok = run.fail(ptr, fmt::format("expected {}, got {}", wanted_types(*t), type_name(inst)));
    }
    if (const auto* e = o[kw("enum")]; e != nullptr && e->is_array()) {
      bool found = false;
      for (const auto& v : e->get_array()) found = found || json_equal(v, inst);
      if (!found) ok = run.fail(ptr, "value is not one of the allowed values");
    }
    if (dialect != Dialect::Draft4)
      if (const auto* c = o[kw("const")]; c != nullptr && !json_equal(*c, inst))
        ok = run.fail(ptr, "value does not equal the constant");
    return ok;
  }

  bool check_number(const Keywords& o, const bj::value& inst, const Path& ptr, Run& run) const {
    bool ok = true;
    const double x = number_of(inst);
    if (const auto* m = o[kw("multipleOf")]; m != nullptr && m->is_number()) {
      bool multiple = false;
      // Whole numbers are checked exactly with %; a divisor of 0 must not get there and falls to
      // the division below.
      if (inst.is_int64() && m->is_int64() && m->get_int64() != 0) {
        multiple = inst.get_int64() % m->get_int64() == 0;
      } else {
        // 7.5 / 2.5 gives 3, a whole quotient, and passes. Dividing by 0 gives infinity or NaN,
        // which isfinite turns into a failure.
        const double q = x / number_of(*m);
        multiple = std::isfinite(q) && std::trunc(q) == q;
      }
      if (!multiple) ok = run.fail(ptr, "expected a multiple of " + number_text(*m));
    }
    // In draft-04 the exclusive keyword is a flag on its bound: maximum 10 with the flag refuses
    // 10, and the flag alone does nothing. Later dialects make it a bound of its own, so both are
    // checked and both can fail.
    auto bound = [&](const bj::value* b, const bj::value* ex, bool upper) {
      if (dialect == Dialect::Draft4) {
        if (b == nullptr || !b->is_number()) return;
        const bool strict = ex != nullptr && ex->is_bool() && ex->get_bool();
        const double v = number_of(*b);
        const bool bad = upper ? (strict ? x >= v : x > v) : (strict ? x <= v : x < v);
        if (bad)
          ok = run.fail(ptr, fmt::format("expected {} {}", upper ? (strict ? "less than" : "at most")
                                                                : (strict ? "more than" : "at least"),
                                         number_text(*b)));
        return;
      }
      if (b != nullptr && b->is_number() && (upper ? x > number_of(*b) : x < number_of(*b)))
        ok = run.fail(ptr, fmt::format("expected {} {}", upper ? "at most" : "at least", number_text(*b)));
      if (ex != nullptr && ex->is_number() && (upper ? x >= number_of(*ex) : x <= number_of(*ex)))
        ok = run.fail(ptr, fmt::format("expected {} {}", upper ? "less than" : "more than", number_text(*ex)));
    };
    bound(o[kw("maximum")], o[kw("exclusiveMaximum")], true);
    bound(o[kw("minimum")], o[kw("exclusiveMinimum")], false);
    return ok;
  }

  bool check_string(const Keywords& o, std::string_view text, const Path& ptr, Run& run) const {
    bool ok = true;
    const auto* maxl = o[kw("maxLength")];
    const auto* minl = o[kw("minLength")];
    if ((maxl != nullptr && maxl->is_number()) || (minl != nullptr && minl->is_number())) {
      // Characters are code points; ASCII text has as many as bytes.
      std::size_t n = 0;
      // héllo has 6 bytes but 5 characters, so only pure ASCII may take its byte count. Nothing is
      // counted when neither limit is a number.
      const bool ascii = std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
      if (ascii) n = text.size();
      else
        for (std::size_t pos = 0; pos < text.size(); ++n) (void)base::text::next_code_point(text, pos);
      if (maxl != nullptr && maxl->is_number() && static_cast<double>(n) > number_of(*maxl))
        ok = run.fail(ptr, fmt::format("expected at most {} characters", number_text(*maxl)));
      if (minl != nullptr && minl->is_number() && static_cast<double>(n) < number_of(*minl))
        ok = run.fail(ptr, fmt::format("expected at least {} characters", number_text(*minl)));
    }
    if (const auto* p = o[kw("pattern")]; p != nullptr && p->is_string()) {
      bool limit = false;
      const std::string_view pattern = p->get_string();
      if (!pattern_matches(pattern, text, limit))
        ok = run.fail(ptr, limit ? "pattern could not be evaluated within its match limit"
                                 : fmt::format("does not match pattern {}", base::text::quoted(pattern)));
    }
    return ok;
  }

  bool check_in_place(const Keywords& o, const bj::value& inst, Path& ptr, Evaluated& ev, Run& run) const {
    bool ok = true;
    if (const auto* all = o[kw("allOf")]; all != nullptr && all->is_array()) {
      for (const auto& s : all->get_array()) {
        // A record per branch, so a branch that fails adds nothing and none sees what a sibling
        // evaluated. Failures go to the caller's run here: each allOf schema must hold, so its own
        // messages say what is wrong.
        Evaluated local;
        if (eval(s, inst, ptr, local, run)) ev.merge(local);
        else ok = false;
      }
    }
    if (const auto* any = o[kw("anyOf")]; any != nullptr && any->is_array()) {
      bool matched = false;
      for (const auto& s : any->get_array()) {
        // branch() stands before || so that it runs even after a match: if one branch evaluates a
        // and another b, both names count for unevaluatedProperties.
        matched = branch(s, inst, ptr, ev, run) || matched;
        // Later branches only add annotations, which only modern dialects read.
        if (matched && !modern()) break;
      }
      if (!matched) ok = run.fail(ptr, "does not match any of the anyOf schemas");
    }
    if (const auto* one = o[kw("oneOf")]; one != nullptr && one->is_array()) {
      // All branches run, as a second match has to be seen. chosen holds the latest match and is
      // merged only when it was the only one.
      std::size_t matched = 0;
      Evaluated chosen;
      for (const auto& s : one->get_array()) {
        Evaluated local;
        if (branch(s, inst, ptr, local, run)) {
          ++matched;
          chosen = std::move(local);
        }
      }
      if (matched == 1) ev.merge(chosen);
      else ok = run.fail(ptr, fmt::format("matches {} of the oneOf schemas, expected exactly one", matched));
    }
    if (const auto* n = o[kw("not")]) {
      Evaluated ignored;
      if (branch(*n, inst, ptr, ignored, run)) ok = run.fail(ptr, "must not match the \"not\" schema");
    }
    if (dialect != Dialect::Draft4 && dialect != Dialect::Draft6)
      if (const auto* cond = o[kw("if")]) {
        Evaluated local;
        // A condition that does not hold is no failure, so it runs as a quiet branch; then and
        // else run with the caller's failure list.
        const bool holds = branch(*cond, inst, ptr, local, run);
        if (holds) ev.merge(local);
        if (const auto* then_s = (holds ? o[kw("then")] : o[kw("else")])) {
          Evaluated more;
          if (eval(*then_s, inst, ptr, more, run)) ev.merge(more);
          else ok = false;
        }
      }
    return ok;
  }

  bool check_array(const Keywords& o, const bj::array& a, Path& ptr, Evaluated& ev, Run& run) const {
    bool ok = true;
    auto each = [&](const bj::value& s, std::size_t from) {
      for (std::size_t i = from; i < a.size(); ++i) {
        ptr.push(i);
        // Records of an item describe a deeper value, so they must not reach ev, which is about
        // this array.
        Evaluated ignored;
        ok = eval(s, a[i], ptr, ignored, run) && ok;
        ptr.pop();
      }
    };
    // tuple holds the schemas by position, rest the one for the items after them; the dialects
    // differ in which keywords supply them.
    const bj::array* tuple = nullptr;
    const bj::value* rest = nullptr;
    if (dialect == Dialect::Draft2020) {
      if (const auto* p = o[kw("prefixItems")]; p != nullptr && p->is_array()) tuple = &p->get_array();
      if (const auto* i = o[kw("items")]) {
        if (i->is_array()) tuple = &i->get_array();
        else rest = i;
      }
    } else if (const auto* i = o[kw("items")]) {
      if (i->is_array()) {
        tuple = &i->get_array();
        rest = o[kw("additionalItems")];
      } else {
        rest = i;
      }
    }
    std::size_t from = 0;
    if (tuple != nullptr) {
      for (std::size_t i = 0; i < tuple->size() && i < a.size(); ++i) {
        ptr.push(i);
        Evaluated ignored;
        ok = eval((*tuple)[i], a[i], ptr, ignored, run) && ok;
        ptr.pop();
      }
      // May exceed the array: 3 schemas for 2 items give from = 3, the loop in each() does not
      // start, and 2 items count as evaluated.
      from = tuple->size();
      ev.items = std::max(ev.items, std::min(from, a.size()));
    }
    if (rest != nullptr) {
      // One failure for the length instead of one per extra item: 2 schemas, false and 5 items
      // give "expected at most 2 items".
      if (rest->is_bool() && !rest->get_bool() && a.size() > from) {
        ok = run.fail(ptr, fmt::format("expected at most {} items", from));
      } else {
        each(*rest, from);
      }
      ev.all_items = true;
    }
    if (const auto* m = o[kw("maxItems")]; m != nullptr && m->is_number() && static_cast<double>(a.size()) > number_of(*m))
      ok = run.fail(ptr, fmt::format("expected at most {} items", number_text(*m)));
    if (const auto* m = o[kw("minItems")]; m != nullptr && m->is_number() && static_cast<double>(a.size()) < number_of(*m))
      ok = run.fail(ptr, fmt::format("expected at least {} items", number_text(*m)));
    if (const auto* u = o[kw("uniqueItems")]; u != nullptr && u->is_bool() && u->get_bool()) {
      bool dup = false;
      // Compares every pair until the first equal one: 1000 distinct items cost 499500
      // comparisons.
      for (std::size_t i = 0; i < a.size() && !dup; ++i)
        for (std::size_t j = i + 1; j < a.size() && !dup; ++j)
          if (json_equal(a[i], a[j])) {
            dup = true;
            ok = run.fail(ptr, fmt::format("items {} and {} are equal", i, j));
          }
    }
    if (dialect != Dialect::Draft4)
      if (const auto* c = o[kw("contains")]) {
        std::size_t matches = 0;
        // Does not stop at the first match, since maxContains needs the full count and
        // unevaluatedItems the positions.
        for (std::size_t i = 0; i < a.size(); ++i) {
          ptr.push(i);
          Evaluated ignored;
          if (branch(*c, a[i], ptr, ignored, run)) {
            ++matches;
            if (tracks_annotations) ev.item_marks.push_back(i);
          }
          ptr.pop();
        }
        // One match is required unless minContains says otherwise; minContains 0 lets an array
        // without a match pass.
        double least = 1;
        if (modern())
          if (const auto* mc = o[kw("minContains")]; mc != nullptr && mc->is_number()) least = number_of(*mc);
        if (static_cast<double>(matches) < least)
          ok = run.fail(ptr, fmt::format("expected at least {} items matching \"contains\"", least));
        if (modern())
          if (const auto* mc = o[kw("maxContains")]; mc != nullptr && mc->is_number() &&
                                                             static_cast<double>(matches) > number_of(*mc))
            ok = run.fail(ptr, fmt::format("expected at most {} items matching \"contains\"", number_text(*mc)));
      }
    if (modern())
      if (const auto* u = o[kw("unevaluatedItems")]) {
        // Has to stay after everything above that adds to ev, as it treats the items not recorded
        // there as left over.
        for (std::size_t i = 0; i < a.size(); ++i) {
          if (ev.has_item(i)) continue;
          if (u->is_bool() && !u->get_bool()) {
            ok = run.fail(ptr, fmt::format("item {} is not allowed", i));
            break;
          }
          ptr.push(i);
          Evaluated ignored;
          ok = eval(*u, a[i], ptr, ignored, run) && ok;
          ptr.pop();
        }
        ev.all_items = true;
      }
    return ok;
  }

  bool check_object(const Keywords& o, const bj::value& whole, Path& ptr, Evaluated& ev, Run& run) const {
    const bj::object& inst = whole.get_object();
    bool ok = true;
    auto member = [&](const bj::value& s, const bj::key_value_pair& kv) {
      ptr.push(kv.key());
      Evaluated ignored;
      ok = eval(s, kv.value(), ptr, ignored, run) && ok;
      ptr.pop();
    };
    if (const auto* m = o[kw("maxProperties")]; m != nullptr && m->is_number() && static_cast<double>(inst.size()) > number_of(*m))
      ok = run.fail(ptr, fmt::format("expected at most {} properties", number_text(*m)));
    if (const auto* m = o[kw("minProperties")]; m != nullptr && m->is_number() && static_cast<double>(inst.size()) < number_of(*m))
      ok = run.fail(ptr, fmt::format("expected at least {} properties", number_text(*m)));
    if (const auto* r = o[kw("required")]; r != nullptr && r->is_array())
      for (const auto& name : r->get_array())
        if (name.is_string() && !inst.contains(name.get_string()))
          ok = run.fail(ptr, fmt::format("missing required property {}", base::text::quoted(name.get_string())));
    const auto* props = o[kw("properties")];
    const auto* patterns = o[kw("patternProperties")];
    const auto* additional = o[kw("additionalProperties")];
    for (const auto& kv : inst) {
      // With properties a, patternProperties ^x- and members a, x-1 and b, only b stays uncovered
      // and meets additionalProperties. A member may be covered several times, and every schema
      // that covers it must hold.
      bool covered = false;
      if (props != nullptr && props->is_object())
        if (const auto* s = props->get_object().if_contains(kv.key())) {
          covered = true;
          member(*s, kv);
        }
      if (patterns != nullptr && patterns->is_object())
        for (const auto& pk : patterns->get_object()) {
          bool limit = false;
          const bool hit = pattern_matches(pk.key(), kv.key(), limit);
          if (limit) {
            ptr.push(kv.key());
            ok = run.fail(ptr, "pattern could not be evaluated within its match limit");
            ptr.pop();
          }
          if (hit) {
            covered = true;
            member(pk.value(), kv);
          }
        }
      if (covered) {
        if (tracks_annotations) ev.props.push_back(kv.key());
      } else if (additional != nullptr) {
        if (additional->is_bool() && !additional->get_bool()) {
          ok = run.fail(ptr, fmt::format("unexpected property {}", base::text::quoted(kv.key())));
        } else {
          member(*additional, kv);
        }
        if (tracks_annotations) ev.props.push_back(kv.key());
      }
    }
    if (dialect != Dialect::Draft4)
      if (const auto* names = o[kw("propertyNames")])
        for (const auto& kv : inst) {
          Evaluated ignored;
          // The schema sees the name as a string value; the path stays at the object, since a name
          // has no pointer of its own.
          const bj::value name(kv.key());
          ok = eval(*names, name, ptr, ignored, run) && ok;
        }
    auto dependent_required = [&](const bj::object& deps) {
      for (const auto& d : deps) {
        if (!d.value().is_array() || !inst.contains(d.key())) continue;
        for (const auto& need : d.value().get_array())
          if (need.is_string() && !inst.contains(need.get_string()))
            ok = run.fail(ptr, fmt::format("property {} requires property {}", base::text::quoted(d.key()),
                                           base::text::quoted(need.get_string())));
      }
    };
    auto dependent_schemas = [&](const bj::object& deps) {
      for (const auto& d : deps) {
        if (d.value().is_array() || !inst.contains(d.key())) continue;
        Evaluated local;
        if (eval(d.value(), whole, ptr, local, run)) ev.merge(local);
        else ok = false;
      }
    };
    if (modern()) {
      if (const auto* d = o[kw("dependentRequired")]; d != nullptr && d->is_object()) dependent_required(d->get_object());
      if (const auto* d = o[kw("dependentSchemas")]; d != nullptr && d->is_object()) dependent_schemas(d->get_object());
    } else if (const auto* d = o[kw("dependencies")]; d != nullptr && d->is_object()) {
      // Before 2019-09 one keyword holds both forms: in {"a": ["b"], "c": {...}} the first helper
      // takes a and the second c.
      dependent_required(d->get_object());
      dependent_schemas(d->get_object());
    }
    if (modern())
      if (const auto* u = o[kw("unevaluatedProperties")]) {
        // Runs last, when ev holds the members seen by references, branches and the keywords
        // above: if allOf evaluated a and properties b, only c of a, b, c is checked here.
        for (const auto& kv : inst) {
          if (ev.has_prop(kv.key())) continue;
          if (u->is_bool() && !u->get_bool()) {
            ok = run.fail(ptr, fmt::format("unexpected property {}", base::text::quoted(kv.key())));
            continue;
          }
          member(*u, kv);
        }
        ev.all_props = true;
      }
    return ok;
  }
};

Validator::Validator(std::unique_ptr<Compiled> compiled) : compiled_(std::move(compiled)) {}
// Defined here, where Compiled is complete, as the unique_ptr cannot delete an incomplete type.
Validator::~Validator() = default;
Validator::Validator(Validator&&) noexcept = default;
Validator& Validator::operator=(Validator&&) noexcept = default;

Dialect Validator::dialect() const noexcept { return compiled_->dialect; }

Validator Validator::compile(const bj::value& schema) {
  auto c = std::make_unique<Compiled>();
  // The copy comes first: all addresses taken below point into it, and the caller's schema may go
  // away.
  c->doc = schema;
  if (const auto* o = c->doc.if_object())
    if (const auto* s = o->if_contains("$schema")) {
      if (!s->is_string()) throw SchemaError("$schema is not a string");
      auto d = dialect_of(s->get_string());
      if (!d) throw SchemaError(fmt::format("unknown $schema {}", base::text::quoted(s->get_string())));
      c->dialect = *d;
    }
  c->match_context = pcre2_match_context_create(nullptr);
  pcre2_set_match_limit(c->match_context, kMatchLimit);
  pcre2_set_heap_limit(c->match_context, kHeapLimitKiB);
  // Entered under the default base even when an id gives the root another URI, which walk() then
  // adds as a second name for it.
  c->resources[kDefaultBase] = &c->doc;
  c->walk(c->doc, kDefaultBase, &c->doc, 0);
  // The order matters: references need the ids and anchors from the walk, the cycle check needs
  // the references, and finish() copies them into the entries. A throw on the way destroys c, so
  // no half-built validator gets out.
  c->resolve_all();
  c->refuse_cycles();
  c->finish();
  return Validator(std::move(c));
}

std::vector<Failure> Validator::validate(const bj::value& instance) const {
  std::vector<Failure> out;
  Compiled::Run run{&out, {}, 0};
  Path ptr;
  Evaluated ev;
  // The verdict is not needed: whatever makes eval() false here also adds a failure, so an empty
  // list means that the value is valid.
  compiled_->eval(compiled_->doc, instance, ptr, ev, run);
  return out;
}

}  // namespace velmar::mcp::schema
