#include "report/Demangle.h"

#include <llvm/Demangle/ItaniumDemangle.h>
#include <llvm/Demangle/MicrosoftDemangle.h>
#include <llvm/Demangle/MicrosoftDemangleNodes.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <new>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

namespace ostrin {

namespace {

namespace itanium = llvm::itanium_demangle;
using itanium::Node;
using itanium::NodeArray;
using itanium::StringView;

// The parse tree of one name lives in an arena of at most this many bytes,
// taken in blocks as the parse needs them. The names a compiler writes, up
// to kMaxMangledLength characters, take a few tens of kilobytes; a parse
// that wants more ends there.
constexpr size_t kArenaBytes = size_t{1} << 20;
constexpr size_t kBlockBytes = size_t{64} << 10;

// Thrown by the arena when it is full; the parse unwinds and the name is
// left as it is. The parser's own vectors free their memory on the way.
struct ArenaFull {};

// The parser's allocator: bump allocation from blocks of kBlockBytes (as
// aligned as operator new aligns), freed with the parser. Nodes are never
// destroyed one by one; they hold nothing that needs it.
class Arena {
 public:
  void reset() {
    blocks_.clear();
    used_ = 0;
  }
  template <class T, class... Args>
  T* makeNode(Args&&... args) {
    static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);
    return new (Allocate(sizeof(T))) T(std::forward<Args>(args)...);
  }
  void* allocateNodeArray(size_t count) {
    if (count > kBlockBytes / sizeof(Node*)) throw ArenaFull{};
    return Allocate(count * sizeof(Node*));
  }

 private:
  void* Allocate(size_t size) {
    constexpr size_t kAlign = __STDCPP_DEFAULT_NEW_ALIGNMENT__;
    size = (size + kAlign - 1) / kAlign * kAlign;
    if (size > kBlockBytes) throw ArenaFull{};
    if (blocks_.empty() || size > kBlockBytes - used_) {
      if (blocks_.size() == kArenaBytes / kBlockBytes) throw ArenaFull{};
      blocks_.push_back(std::make_unique_for_overwrite<std::byte[]>(kBlockBytes));
      used_ = 0;
    }
    void* at = blocks_.back().get() + used_;
    used_ += size;
    return at;
  }
  std::vector<std::unique_ptr<std::byte[]>> blocks_;
  size_t used_ = 0;  // of the last block
};

using Parser = itanium::ManglingParser<Arena>;

// Sums that stop at kTooLarge instead of wrapping.
constexpr uint64_t kTooLarge = uint64_t{1} << 62;
uint64_t Add(uint64_t a, uint64_t b) { return std::min(a + b, kTooLarge); }
uint64_t Times(uint64_t a, uint64_t b) { return b != 0 && a > kTooLarge / b ? kTooLarge : a * b; }

// The most text a node of each kind writes of its own, besides its names
// (counted at their length) and its children: what its printLeft and
// printRight write, read from LLVM 14's ItaniumDemangle.h. A new kind is a
// compile error here (-Wswitch).
constexpr uint64_t OwnText(Node::Kind kind) {
  switch (kind) {
    case Node::KNodeArrayNode:
    case Node::KQualType:  // its qualifiers count as its fields
    case Node::KPostfixQualifiedType:
    case Node::KNameType:
    case Node::KSpecialName:
    case Node::KParameterPack:
    case Node::KTemplateArgumentPack:
    case Node::KForwardTemplateReference:
    case Node::KNameWithTemplateArgs:
    case Node::KMemberExpr:
    case Node::KEnclosingExpr:
      return 0;
    case Node::KVendorExtQualType:         // " "
    case Node::KElaboratedTypeSpefType:    // " "
    case Node::KNonTypeTemplateParamDecl:  // " "
    case Node::KCtorDtorName:              // "~" (the base name is its child's)
    case Node::KDtorName:                  // "~"
      return 1;
    case Node::KObjCProtoName:          // "<" ">"
    case Node::KNestedName:             // "::"
    case Node::KLocalName:              // "::"
    case Node::KQualifiedName:          // "::"
    case Node::KGlobalQualifiedName:    // "::"
    case Node::KStructuredBindingName:  // "[" "]"
    case Node::KPostfixExpr:            // "(" ")"
    case Node::KCallExpr:               // "(" ")"
    case Node::KPrefixExpr:             // "(" ")"
    case Node::KFunctionParam:          // "fp"
    case Node::KInitListExpr:           // "{" "}"
      return 2;
    case Node::KFunctionEncoding:        // " " "(" ")", and its qualifiers
    case Node::KDotSuffix:               // " (" ")"
    case Node::KArrayType:               // " [" "]"
    case Node::KTemplateParamPackDecl:   // "..."
    case Node::KParameterPackExpansion:  // "..." when no pack is below it
    case Node::KTemplateArgs:            // "<" " >"
    case Node::KEnumLiteral:             // "(" ")" "-"
    case Node::KIntegerLiteral:          // "(" ")" "-"
      return 3;
    case Node::KFunctionType:                   // " " "(" ")" " ", and its qualifiers
    case Node::KPointerType:                    // " (*" ")", or "id<" ">"
    case Node::KArraySubscriptExpr:             // "(" ")[" "]"
    case Node::KCastExpr:                       // "<" ">(" ")"
    case Node::KConversionExpr:                 // "(" ")(" ")"
    case Node::KPointerToMemberConversionExpr:  // "(" ")(" ")"
    case Node::KStringLiteral:                  // "\"<" ">\""
      return 4;
    case Node::KReferenceType:        // " (&&" ")"
    case Node::KPointerToMemberType:  // "(" "::*" ")"
    case Node::KStdQualifiedName:     // "std::"
    case Node::KBoolExpr:             // "false"
    case Node::KBracedExpr:           // "[" "]" " = "
      return 5;
    case Node::KAbiTagAttr:    // "[abi:" "]"
    case Node::KBinaryFPType:  // "_Float"
    case Node::KThrowExpr:     // "throw "
      return 6;
    case Node::KDynamicExceptionSpec:  // "throw(" ")"
    case Node::KLambdaExpr:            // "[]" "{...}"
      return 7;
    case Node::KBinaryExpr:  // "((" ") " " (" "))"
      return 8;
    case Node::KConversionOperatorType:  // "operator "
    case Node::KVectorType:              // " vector[" "]"
    case Node::KTypeTemplateParamDecl:   // "typename "
    case Node::KUnnamedTypeName:         // "'unnamed" "'"
      return 9;
    case Node::KNoexceptSpec:     // "noexcept(" ")"
    case Node::KBracedRangeExpr:  // "[" " ... " "]" " = "
      return 10;
    case Node::KLiteralOperator:  // "operator\"\" "
    case Node::KDeleteExpr:       // "::delete[] "
      return 11;
    case Node::KClosureTypeName:  // "'lambda" "'" "<" ">" "(" ")"
    case Node::KConditionalExpr:  // "(" ") ? (" ") : (" ")"
      return 12;
    case Node::KEnableIfAttr:                // " [enable_if:" "]"
    case Node::KSyntheticTemplateParamName:  // "$TT" and up to ten digits
      return 13;
    case Node::KPixelVectorType:      // "pixel vector[" "]"
    case Node::KSizeofParamPackExpr:  // "sizeof...(" ")", "..." when no pack is below it
    case Node::KFoldExpr:             // "(" "... " and spaces, "(" ")" ")", "..." when no pack
      return 14;
    case Node::KSubobjectExpr:  // ".<" " at offset " "-" ">"
      return 15;
    case Node::KTemplateTemplateParamDecl:  // "template<" "> typename "
      return 20;
    case Node::KSpecialSubstitution:  // "std::basic_string"
      return 17;
    case Node::KNewExpr:  // "::operator " "new" "[]" " " "(" ")" "(" ")"
      return 21;
    case Node::KFloatLiteral:  // what snprintf writes: "%af" of a float
      return 24;
    case Node::KCtorVtableSpecialName:  // "construction vtable for " "-in-"
      return 28;
    case Node::KDoubleLiteral:  // "%a" of a double
      return 32;
    case Node::KLongDoubleLiteral:  // "%LaL" of a long double
      return 42;
    case Node::KExpandedSpecialSubstitution:  // "std::basic_string<char, std::char_traits<char>, std::allocator<char>
                                              // >"
      return 70;
  }
  return 70;  // no kind gets here
}
// Every node printed counts at least this, so the bound also bounds how
// many nodes a print visits, and with it the print's time.
constexpr uint64_t kPerNode = 1;
// For each list element, the ", " before it.
constexpr uint64_t kPerElement = 2;
// Nesting deeper than this is not printed: printing recurses once per
// level, as this walk does.
constexpr int kMaxDepth = 2048;

// An upper bound on the length Node::print writes for a tree, worked out
// over the tree before it is printed. Substitutions make the tree a graph in
// which one node is printed once for every path that leads to it, so a name
// of a few hundred characters can print gigabytes; each node's bound is
// worked out once and added for every path. A node prints its own text,
// each of its names and each of its children once, except that a pack
// expansion prints its pattern once for every element of the packs in it,
// and a parameter pack prints one of its elements at a time.
class PrintBound {
 public:
  // The bound for the tree under `root`: kTooLarge when it nests deeper
  // than kMaxDepth or holds a node inside itself.
  uint64_t Of(const Node* root) {
    const Entry e = Walk(root, 0);
    return e.height > kMaxDepth ? kTooLarge : e.length;
  }

 private:
  struct Entry {
    uint64_t length = 0;
    uint64_t pack = 0;  // the largest parameter pack at or below the node
    int height = 0;     // the levels of nodes below it, on its longest path down
    bool done = false;
  };
  static constexpr Entry kRefused{kTooLarge, 0, kMaxDepth + 1, true};

  // Each node is worked out once, the first time the walk reaches it;
  // `depth` keeps the walk's own recursion within kMaxDepth.
  Entry Walk(const Node* node, int depth) {
    if (node == nullptr) return {};
    if (depth > kMaxDepth) return kRefused;
    const auto [it, fresh] = known_.try_emplace(node);
    if (!fresh) return it->second.done ? it->second : kRefused;  // not done: a node inside itself
    Entry e = Work(node, depth);
    e.done = true;
    // Elements of an unordered_map stay where they are when it grows.
    it->second = e;
    return e;
  }

  // What a node of each kind writes, from the values it was made of.
  struct Fields {
    PrintBound& bound;
    int depth;
    Entry& sum;
    template <class... A>
    void operator()(const A&... values) {
      (Add(values), ...);
    }
    template <class T>
    void Add(const T& value) {
      if constexpr (std::is_convertible_v<T, const Node*>) {
        Child(value);
      } else if constexpr (std::is_same_v<T, NodeArray>) {
        for (const Node* element : value) {
          Child(element);
          sum.length = ostrin::Add(sum.length, kPerElement);
        }
      } else if constexpr (std::is_same_v<T, StringView>) {
        sum.length = ostrin::Add(sum.length, value.size());
      } else if constexpr (std::is_same_v<T, itanium::Qualifiers>) {
        // " const" " volatile" " restrict"
        sum.length = ostrin::Add(sum.length, ((value & itanium::QualConst) != 0 ? 6u : 0u) +
                                                 ((value & itanium::QualVolatile) != 0 ? 9u : 0u) +
                                                 ((value & itanium::QualRestrict) != 0 ? 9u : 0u));
      } else if constexpr (std::is_same_v<T, itanium::FunctionRefQual>) {
        // " &" " &&"
        sum.length = ostrin::Add(sum.length, value == itanium::FrefQualLValue   ? 2u
                                             : value == itanium::FrefQualRValue ? 3u
                                                                                : 0u);
      } else {
        // Other flags, kinds and numbers: their text is part of OwnText.
        static_assert(std::is_arithmetic_v<T> || std::is_enum_v<T>, "a field of a kind this bound does not know");
      }
    }
    void Child(const Node* child) {
      const Entry c = bound.Walk(child, depth + 1);
      sum.length = ostrin::Add(sum.length, c.length);
      sum.pack = std::max(sum.pack, c.pack);
      sum.height = std::max(sum.height, std::min(c.height, kMaxDepth) + 1);
    }
  };

  Entry Work(const Node* node, int depth) {
    Entry e;
    e.length = OwnText(node->getKind()) + kPerNode;
    Fields fields{*this, depth, e};
    // The pattern of a pack expansion, printed once per element of the
    // largest pack below it, with ", " between.
    const auto expansion = [&](const Node* pattern) {
      Entry inner;
      Fields{*this, depth, inner}.Child(pattern);
      e.length =
          ostrin::Add(e.length, Times(ostrin::Add(inner.length, kPerElement), std::max<uint64_t>(inner.pack, 1)));
      e.pack = std::max(e.pack, inner.pack);
      e.height = std::max(e.height, inner.height);
    };
    switch (node->getKind()) {
      case Node::KForwardTemplateReference: {
        // Prints what it was resolved to; it has no match().
        const auto* ref = static_cast<const itanium::ForwardTemplateReference*>(node);
        if (ref->Ref == nullptr) return kRefused;
        fields.Child(ref->Ref);
        break;
      }
      case Node::KParameterPack: {
        // One element at a time: the longest.
        node->visit([&](const auto* n) {
          if constexpr (std::is_same_v<std::remove_cv_t<std::remove_pointer_t<decltype(n)>>, itanium::ParameterPack>)
            n->match([&](NodeArray data) {
              for (const Node* element : data) {
                Entry one;
                Fields{*this, depth, one}.Child(element);
                e.length = std::max(e.length, ostrin::Add(kPerNode, one.length));
                e.pack = std::max(e.pack, one.pack);
                e.height = std::max(e.height, one.height);
              }
              e.pack = std::max<uint64_t>(e.pack, data.size());
            });
        });
        break;
      }
      case Node::KParameterPackExpansion:
        node->visit([&](const auto* n) {
          if constexpr (std::is_same_v<std::remove_cv_t<std::remove_pointer_t<decltype(n)>>,
                                       itanium::ParameterPackExpansion>)
            expansion(n->getChild());
        });
        break;
      case Node::KSizeofParamPackExpr:
        // sizeof...(pack) prints the pack as an expansion.
        node->visit([&](const auto* n) {
          if constexpr (std::is_same_v<std::remove_cv_t<std::remove_pointer_t<decltype(n)>>,
                                       itanium::SizeofParamPackExpr>)
            n->match([&](const Node* pack) { expansion(pack); });
        });
        break;
      case Node::KFoldExpr:
        // (init op ... op pack): the operator twice, the pack as an expansion.
        node->visit([&](const auto* n) {
          if constexpr (std::is_same_v<std::remove_cv_t<std::remove_pointer_t<decltype(n)>>, itanium::FoldExpr>)
            n->match([&](bool, StringView op, const Node* pack, const Node* init) {
              e.length = ostrin::Add(e.length, 2 * op.size());
              fields.Child(init);
              expansion(pack);
            });
        });
        break;
      default:
        node->visit([&](const auto* n) {
          using Kind = std::remove_cv_t<std::remove_pointer_t<decltype(n)>>;
          if constexpr (!std::is_same_v<Kind, itanium::ForwardTemplateReference>) n->match(fields);
        });
        break;
    }
    return e;
  }

  std::unordered_map<const Node*, Entry> known_;
};

// ---- Microsoft names.

namespace ms = llvm::ms_demangle;

// The most text a node of each kind writes of its own, besides the names it
// holds (counted at their length) and its children: what its output writes
// in LLVM 14's MicrosoftDemangleNodes.cpp, rounded up. Every type carries
// its qualifiers (" const volatile __restrict __unaligned"), and functions
// their access, storage class, calling convention and qualifiers; thunks
// and RTTI descriptors print up to four numbers of 20 digits.
constexpr uint64_t MsOwnText(ms::NodeKind kind) {
  switch (kind) {
    case ms::NodeKind::NodeArray:
    case ms::NodeKind::QualifiedName:
    case ms::NodeKind::Custom:
    case ms::NodeKind::IntrinsicType:
      return 0;
    case ms::NodeKind::IntegerLiteral:  // "-" and 20 digits
      return 24;
    case ms::NodeKind::Identifier:
    case ms::NodeKind::NamedIdentifier:            // "<" " >" around template arguments
    case ms::NodeKind::LiteralOperatorIdentifier:  // "operator \"\""
    case ms::NodeKind::StructorIdentifier:         // "~"
    case ms::NodeKind::ConversionOperatorIdentifier:
    case ms::NodeKind::SpecialTableSymbol:  // "const " "{for `" "'}"
    case ms::NodeKind::LocalStaticGuardVariable:
    case ms::NodeKind::VariableSymbol:  // access, storage class, " "
    case ms::NodeKind::FunctionSymbol:
      return 64;
    case ms::NodeKind::IntrinsicFunctionIdentifier:  // "`eh vector vbase copy constructor iterator'"
    case ms::NodeKind::DynamicStructorIdentifier:    // "`dynamic atexit destructor for '"
    case ms::NodeKind::LocalStaticGuardIdentifier:   // "`local static thread guard'{" a number "}"
    case ms::NodeKind::VcallThunkIdentifier:         // "`vcall'{" a number ", {flat}}"
    case ms::NodeKind::PrimitiveType:
    case ms::NodeKind::TagType:  // "struct " and qualifiers
    case ms::NodeKind::ArrayType:
    case ms::NodeKind::EncodedStringLiteral:  // "L\"" "\"..." or "`string'"
      return 96;
    case ms::NodeKind::PointerType:  // " (" ")" "::" "&&", qualifiers
      return 64;
    case ms::NodeKind::TemplateParameterReference:  // "&" "{" three numbers "}"
      return 128;
    case ms::NodeKind::FunctionSignature:  // access, "virtual ", calling convention, "(" ")", "...", qualifiers,
                                           // " &&", " noexcept"
      return 192;
    case ms::NodeKind::RttiBaseClassDescriptor:  // "`RTTI Base Class Descriptor at (" four numbers ")'"
      return 192;
    case ms::NodeKind::ThunkSignature:  // as a function, and "[thunk]: " "`adjustor{" ... "}'" four numbers
      return 320;
    case ms::NodeKind::Unknown:
    case ms::NodeKind::Md5Symbol:
      return kTooLarge;
  }
  return kTooLarge;
}

// Nesting deeper than this is not printed: printing recurses once per level.
constexpr int kMaxMsDepth = 1024;

// An upper bound on the length a Microsoft name's tree prints, worked out
// over the tree before it is printed. Back-references make the tree a
// graph: each node is worked out once and counted on every path to it.
class MsPrintBound {
 public:
  uint64_t Of(const ms::Node* root) {
    const Entry e = Walk(root, 0);
    return e.height > kMaxMsDepth ? kTooLarge : e.length;
  }

 private:
  struct Entry {
    uint64_t length = 0;
    int height = 0;
    bool done = false;
  };
  static constexpr Entry kRefused{kTooLarge, kMaxMsDepth + 1, true};

  Entry Walk(const ms::Node* node, int depth) {
    if (node == nullptr) return {};
    if (depth > kMaxMsDepth) return kRefused;
    const auto [it, fresh] = known_.try_emplace(node);
    if (!fresh) return it->second.done ? it->second : kRefused;
    Entry e = Work(node, depth);
    e.done = true;
    it->second = e;
    return e;
  }

  Entry Work(const ms::Node* node, int depth) {
    Entry e;
    e.length = Add(MsOwnText(node->kind()), kPerNode);
    const auto child = [&](const ms::Node* c) {
      const Entry ce = Walk(c, depth + 1);
      e.length = Add(e.length, ce.length);
      e.height = std::max(e.height, std::min(ce.height, kMaxMsDepth) + 1);
    };
    const auto text = [&](const StringView& v) { e.length = Add(e.length, v.size()); };
    // The template arguments of an identifier.
    const auto identifier = [&](const ms::Node* n) {
      child(static_cast<const ms::IdentifierNode*>(n)->TemplateParams);
    };
    using K = ms::NodeKind;
    switch (node->kind()) {
      case K::NodeArray: {
        const auto* a = static_cast<const ms::NodeArrayNode*>(node);
        for (size_t i = 0; i < a->Count; ++i) {
          child(a->Nodes[i]);
          e.length = Add(e.length, kPerElement);  // ", " or "::"
        }
        break;
      }
      case K::QualifiedName:
        child(static_cast<const ms::QualifiedNameNode*>(node)->Components);
        break;
      case K::PrimitiveType:
      case K::IntrinsicType:
      case K::IntegerLiteral:
        break;
      case K::FunctionSignature:
      case K::ThunkSignature: {
        const auto* f = static_cast<const ms::FunctionSignatureNode*>(node);
        child(f->ReturnType);
        child(f->Params);
        break;
      }
      case K::Identifier:
      case K::VcallThunkIdentifier:
      case K::IntrinsicFunctionIdentifier:
      case K::LocalStaticGuardIdentifier:
      case K::RttiBaseClassDescriptor:
        identifier(node);
        break;
      case K::NamedIdentifier:
        identifier(node);
        text(static_cast<const ms::NamedIdentifierNode*>(node)->Name);
        break;
      case K::LiteralOperatorIdentifier:
        identifier(node);
        text(static_cast<const ms::LiteralOperatorIdentifierNode*>(node)->Name);
        break;
      case K::ConversionOperatorIdentifier:
        identifier(node);
        child(static_cast<const ms::ConversionOperatorIdentifierNode*>(node)->TargetType);
        break;
      case K::StructorIdentifier:
        identifier(node);
        child(static_cast<const ms::StructorIdentifierNode*>(node)->Class);
        break;
      case K::DynamicStructorIdentifier: {
        identifier(node);
        const auto* d = static_cast<const ms::DynamicStructorIdentifierNode*>(node);
        child(d->Variable);
        child(d->Name);
        break;
      }
      case K::PointerType: {
        const auto* p = static_cast<const ms::PointerTypeNode*>(node);
        child(p->ClassParent);
        child(p->Pointee);
        break;
      }
      case K::TagType:
        child(static_cast<const ms::TagTypeNode*>(node)->QualifiedName);
        break;
      case K::ArrayType: {
        const auto* a = static_cast<const ms::ArrayTypeNode*>(node);
        child(a->Dimensions);
        child(a->ElementType);
        break;
      }
      case K::Custom:
        child(static_cast<const ms::CustomTypeNode*>(node)->Identifier);
        break;
      case K::TemplateParameterReference:
        child(static_cast<const ms::TemplateParameterReferenceNode*>(node)->Symbol);
        break;
      case K::SpecialTableSymbol: {
        const auto* t = static_cast<const ms::SpecialTableSymbolNode*>(node);
        child(t->Name);
        child(t->TargetName);
        break;
      }
      case K::LocalStaticGuardVariable:
        child(static_cast<const ms::SymbolNode*>(node)->Name);
        break;
      case K::EncodedStringLiteral: {
        const auto* l = static_cast<const ms::EncodedStringLiteralNode*>(node);
        child(l->Name);
        text(l->DecodedString);
        break;
      }
      case K::VariableSymbol: {
        const auto* v = static_cast<const ms::VariableSymbolNode*>(node);
        child(v->Name);
        child(v->Type);
        break;
      }
      case K::FunctionSymbol: {
        const auto* f = static_cast<const ms::FunctionSymbolNode*>(node);
        child(f->Name);
        child(f->Signature);
        break;
      }
      case K::Unknown:
      case K::Md5Symbol:
        return kRefused;
    }
    return e;
  }

  std::unordered_map<const ms::Node*, Entry> known_;
};

// How deep the parser would go, told from the name before it is parsed:
// each template name ("?$") is a level of its recursion that can hold
// further ones.
bool MsNestsTooDeep(std::string_view mangled) {
  size_t templates = 0;
  for (size_t at = mangled.find("?$"); at != std::string_view::npos; at = mangled.find("?$", at + 2))
    if (++templates > kMaxMicrosoftTemplates) return true;
  return false;
}

}  // namespace

namespace {

// What `print` writes of a tree whose printed length is at most `bound`,
// into a buffer of that many bytes and one more: the bound holds, so the
// buffer never grows.
template <typename Print>
std::string PrintWithin(uint64_t bound, const Print& print) {
  const size_t capacity = static_cast<size_t>(bound) + 1;
  std::unique_ptr<char, decltype(&std::free)> buffer(static_cast<char*>(std::malloc(capacity)), &std::free);
  if (buffer == nullptr) return {};
  itanium::OutputBuffer printed(buffer.get(), capacity);
  print(printed);
  // Should it have grown after all, the buffer it holds now is the one to free.
  buffer.release();
  buffer.reset(printed.getBuffer());
  return std::string(printed.getBuffer(), printed.getCurrentPosition());
}

}  // namespace

DemangledName DemangleMicrosoft(std::string_view mangled, uint64_t limit) {
  DemangledName out;
  if (!mangled.starts_with("?") || mangled.size() > kMaxMangledLength || MsNestsTooDeep(mangled)) return out;
  limit = std::min(limit, kMaxDemangledLength);
  ms::Demangler parser;
  StringView rest(mangled.data(), mangled.data() + mangled.size());
  const ms::SymbolNode* tree = parser.parse(rest);
  if (parser.Error || tree == nullptr) return out;
  out.bound = MsPrintBound().Of(tree);
  if (out.bound > limit) return out;
  out.text = PrintWithin(out.bound, [tree](itanium::OutputBuffer& o) { tree->output(o, ms::OF_Default); });
  return out;
}

DemangledName DemangleItanium(std::string_view mangled, uint64_t limit) {
  DemangledName out;
  if (!mangled.starts_with("_Z") || mangled.size() > kMaxMangledLength) return out;
  limit = std::min(limit, kMaxDemangledLength);
  try {
    Parser parser(mangled.data(), mangled.data() + mangled.size());
    const Node* tree = parser.parse();
    if (tree == nullptr) return out;
    out.bound = PrintBound().Of(tree);
    if (out.bound > limit) return out;
    out.text = PrintWithin(out.bound, [tree](itanium::OutputBuffer& o) { tree->print(o); });
  } catch (const ArenaFull&) {
    // Left as it is.
  }
  return out;
}

Demangler::Demangler(uint64_t storedBytes)
    : left_(Add(Times(kPerStoredByte, std::min(storedBytes, kTooLarge)), kSlack)) {}

std::string Demangler::Demangle(std::string_view mangled) {
  if (left_ == 0) return {};
  DemangledName name = mangled.starts_with("?") ? DemangleMicrosoft(mangled, left_) : DemangleItanium(mangled, left_);
  // A text longer than its bound would be a fault of the bound: it is not
  // written, so no report ever holds more than its budget.
  if (name.text.size() > name.bound || name.text.size() > left_) return {};
  left_ -= name.text.size();
  return std::move(name.text);
}

}  // namespace ostrin
