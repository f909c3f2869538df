// Debug forms of records: `Type { field: value, ... }`, with text quoted,
// lists in brackets, optionals as None / Some(x) and shared handles shown by
// what they point to.
//
// QEL_DEBUG_FORMAT(Type, field...) defines fmt::formatter<Type> from the
// field list, so every record gets the same shape of debug form.
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

namespace qel::debug {

using Out = fmt::appender;

// Declared ahead so that detail::write_list, defined before write itself, can call it for each
// element. Containers nest through this recursion: a vector of optionals goes write, write_list,
// write, and then the optional branch.
template <typename T>
void write(Out& out, const T& value);

// A type may give its own debug form through an ADL-visible
// `qel_debug_write(fmt::appender&, const T&)`.
template <typename T>
concept HasDebugWrite = requires(Out& out, const T& value) {
  // The concept only asks that the call compiles, so any qel_debug_write overload found by
  // argument-dependent lookup in the value's namespace counts. One example is the AllocationKind
  // overload in namespace qel.
  qel_debug_write(out, value);
};

namespace detail {
// Each trait is false by default, and a partial specialization turns it true for exactly that
// standard template. Other ranges, such as std::span or std::set, match none of them and reach the
// final "{}" branch of write.
template <typename T>
struct is_optional : std::false_type {};
template <typename T>
struct is_optional<std::optional<T>> : std::true_type {};
template <typename T>
struct is_vector : std::false_type {};
template <typename T, typename A>
struct is_vector<std::vector<T, A>> : std::true_type {};
template <typename T>
struct is_array : std::false_type {};
template <typename T, std::size_t N>
struct is_array<std::array<T, N>> : std::true_type {};
template <typename T>
struct is_map : std::false_type {};
template <typename K, typename V, typename C, typename A>
struct is_map<std::map<K, V, C, A>> : std::true_type {};
template <typename T>
struct is_pair : std::false_type {};
template <typename A, typename B>
struct is_pair<std::pair<A, B>> : std::true_type {};
template <typename T>
struct is_variant : std::false_type {};
template <typename... T>
struct is_variant<std::variant<T...>> : std::true_type {};
template <typename T>
struct is_shared_ptr : std::false_type {};
template <typename T>
struct is_shared_ptr<std::shared_ptr<T>> : std::true_type {};
template <typename T>
struct is_unique_ptr : std::false_type {};
template <typename T, typename D>
struct is_unique_ptr<std::unique_ptr<T, D>> : std::true_type {};

// Separates items with ", " and wraps them in brackets. An empty range gives "[]", and a vector of
// 1 and 2 gives "[1, 2]".
template <typename Range>
void write_list(Out& out, const Range& range) {
  fmt::format_to(out, "[");
  bool first = true;
  for (const auto& item : range) {
    if (!first) {
      fmt::format_to(out, ", ");
    }
    first = false;
    write(out, item);
  }
  fmt::format_to(out, "]");
}
}  // namespace detail

// Writes the debug form of `value`.
template <typename T>
void write(Out& out, const T& value) {
  // Branch order matters. A type's own qel_debug_write wins over every generic form, and bool is
  // tested before the arithmetic branch, which would otherwise take it as an integer.
  if constexpr (HasDebugWrite<T>) {
    qel_debug_write(out, value);
  } else if constexpr (std::is_same_v<T, bool>) {
    fmt::format_to(out, "{}", value);
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view> ||
                       std::is_same_v<std::decay_t<T>, const char*>) {
    // The "{:?}" spec makes fmt print the text quoted and escaped, so an empty string shows as ""
    // rather than vanishing.
    fmt::format_to(out, "{:?}", std::string_view(value));
  } else if constexpr (std::is_arithmetic_v<T>) {
    // Widen 8-bit integers so they print as numbers, not characters.
    if constexpr (std::is_integral_v<T> && sizeof(T) == 1) {
      fmt::format_to(out, "{}", static_cast<int>(value));
    } else {
      fmt::format_to(out, "{}", value);
    }
  } else if constexpr (detail::is_optional<T>::value) {
    // An engaged optional of 3 prints Some(3), and its contents are written recursively.
    if (value) {
      fmt::format_to(out, "Some(");
      write(out, *value);
      fmt::format_to(out, ")");
    } else {
      fmt::format_to(out, "None");
    }
  } else if constexpr (detail::is_vector<T>::value || detail::is_array<T>::value) {
    // Vectors and std::array share one list form, so both print in brackets with no hint of size
    // or kind.
    detail::write_list(out, value);
  } else if constexpr (detail::is_map<T>::value) {
    // Doubled braces are fmt's escape for a literal brace. Entries come out in std::map key order,
    // so KernelCommand metadata prints the same way on every run.
    fmt::format_to(out, "{{");
    bool first = true;
    for (const auto& [k, v] : value) {
      if (!first) {
        fmt::format_to(out, ", ");
      }
      first = false;
      write(out, k);
      fmt::format_to(out, ": ");
      write(out, v);
    }
    fmt::format_to(out, "}}");
  } else if constexpr (detail::is_pair<T>::value) {
    fmt::format_to(out, "(");
    write(out, value.first);
    fmt::format_to(out, ", ");
    write(out, value.second);
    fmt::format_to(out, ")");
  } else if constexpr (detail::is_variant<T>::value) {
    // Only the held alternative is written, with no index or tag. A Phase therefore prints as its
    // Compute or Exchange record.
    std::visit([&out](const auto& alternative) { write(out, alternative); }, value);
  } else if constexpr (detail::is_shared_ptr<T>::value || detail::is_unique_ptr<T>::value) {
    // Handles print as what they point to, so a KernelCommandHandle reads like the command itself.
    // An empty handle prints null.
    if (value) {
      write(out, *value);
    } else {
      fmt::format_to(out, "null");
    }
  } else {
    // Falls back to fmt::formatter<T>, including those generated by QEL_DEBUG_FORMAT_NAMED and the
    // NamedEnum formatter below. A type with none of these fails to compile here.
    fmt::format_to(out, "{}", value);
  }
}

// The debug form of `value` as a string.
template <typename T>
[[nodiscard]] std::string to_string(const T& value) {
  // The text is built in a memory buffer and copied out once at the end.
  fmt::memory_buffer buffer;
  Out out(buffer);
  write(out, value);
  return fmt::to_string(buffer);
}

// Wraps a value so that "{}" prints its debug form (used for log fields).
template <typename T>
struct Shown {
  // Holds only a reference, so a Shown must be formatted while its value still lives. A temporary
  // passed to shown() lasts to the end of the full expression that formats it.
  const T& value;
};
template <typename T>
Shown<T> shown(const T& value) {
  return Shown<T>{value};
}

// An enum prints its variant name when its namespace declares
// `constexpr std::string_view qel_enum_name(E)` (found by argument-dependent
// lookup), written as a switch without default so a new variant warns.
template <typename E>
concept NamedEnum = std::is_enum_v<E> && requires(E value) {
  { qel_enum_name(value) } -> std::convertible_to<std::string_view>;
};

}  // namespace qel::debug

// Constrained specialization picked for every enum with qel_enum_name. Because it inherits the
// string_view parser, width and alignment specs apply to the name; for example, Sharding::Rows
// prints as Rows.
template <qel::debug::NamedEnum E>
struct fmt::formatter<E> : fmt::formatter<std::string_view> {
  auto format(E value, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(qel_enum_name(value), ctx);
  }
};

// parse accepts no format spec, so only a plain "{}" is meant for Shown values.
template <typename T>
struct fmt::formatter<qel::debug::Shown<T>> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  auto format(const qel::debug::Shown<T>& shown, fmt::format_context& ctx) const {
    auto out = ctx.out();
    qel::debug::write(out, shown.value);
    return out;
  }
};

// --- QEL_DEBUG_FORMAT -------------------------------------------------------

#define QEL_DF_EXPAND_(...) __VA_ARGS__
// Expands inside a formatter body that supplies out, sep and value. sep starts empty, so only the
// first field lacks the leading ", ", and #field turns the member name into text, giving "tile: 3,
// row_start: 0".
#define QEL_DF_FIELD_(field)                  \
  fmt::format_to(out, "{}" #field ": ", sep); \
  sep = ", ";                                 \
  ::qel::debug::write(out, value.field);

// Each QEL_DF_N_ writes its first field and hands the remaining N - 1 to QEL_DF_(N-1)_.
// QEL_DF_EXPAND_ forces __VA_ARGS__ to be split into separate arguments before the next macro
// takes them.
#define QEL_DF_1_(f) QEL_DF_FIELD_(f)
#define QEL_DF_2_(f, ...) QEL_DF_FIELD_(f) QEL_DF_EXPAND_(QEL_DF_1_(__VA_ARGS__))
#define QEL_DF_3_(f, ...) QEL_DF_FIELD_(f) QEL_DF_EXPAND_(QEL_DF_2_(__VA_ARGS__))
#define QEL_DF_4_(f, ...) QEL_DF_FIELD_(f) QEL_DF_EXPAND_(QEL_DF_3_(__VA_ARGS__))
#define QEL_DF_5_(f, ...) QEL_DF_FIELD_(f) QEL_DF_EXPAND_(QEL_DF_4_(__VA_ARGS__))
#define QEL_DF_6_(f, ...) QEL_DF_FIELD_(f) QEL_DF_EXPAND_(QEL_DF_5_(__VA_ARGS__))
#define QEL_DF_7_(f, ...) QEL_DF_FIELD_(f) QEL_DF_EXPAND_(QEL_DF_6_(__VA_ARGS__))
#define QEL_DF_8_(f, ...) QEL_DF_FIELD_(f) QEL_DF_EXPAND_(QEL_DF_7_(__VA_ARGS__))
#define QEL_DF_9_(f, ...) QEL_DF_FIELD_(f) QEL_DF_EXPAND_(QEL_DF_8_(__VA_ARGS__))
#define QEL_DF_10_(f, ...) QEL_DF_FIELD_(f) QEL_DF_EXPAND_(QEL_DF_9_(__VA_ARGS__))
#define QEL_DF_11_(f, ...) QEL_DF_FIELD_(f) QEL_DF_EXPAND_(QEL_DF_10_(__VA_ARGS__))
#define QEL_DF_12_(f, ...) QEL_DF_FIELD_(f) QEL_DF_EXPAND_(QEL_DF_11_(__VA_ARGS__))
#define QEL_DF_13_(f, ...) QEL_DF_FIELD_(f) QEL_DF_EXPAND_(QEL_DF_12_(__VA_ARGS__))
#define QEL_DF_14_(f, ...) QEL_DF_FIELD_(f) QEL_DF_EXPAND_(QEL_DF_13_(__VA_ARGS__))
#define QEL_DF_15_(f, ...) QEL_DF_FIELD_(f) QEL_DF_EXPAND_(QEL_DF_14_(__VA_ARGS__))
#define QEL_DF_16_(f, ...) QEL_DF_FIELD_(f) QEL_DF_EXPAND_(QEL_DF_15_(__VA_ARGS__))
// The field list pushes the candidate names right so that the 17th argument is the macro for the
// field count. With three fields, QEL_DF_3_ lands in `name`, and a list of more than 16 fields has
// no matching macro.
#define QEL_DF_PICK_(_1, _2, _3, _4, _5, _6, _7, _8, _9, _10, _11, _12, _13, _14, _15, _16, name, ...) name
// Counts the fields and expands the chosen chain. ReblockSource's eight fields, for example,
// select QEL_DF_8_.
#define QEL_DF_FIELDS_(...)                                                                                            \
  QEL_DF_EXPAND_(QEL_DF_PICK_(__VA_ARGS__, QEL_DF_16_, QEL_DF_15_, QEL_DF_14_, QEL_DF_13_, QEL_DF_12_, QEL_DF_11_,     \
                              QEL_DF_10_, QEL_DF_9_, QEL_DF_8_, QEL_DF_7_, QEL_DF_6_, QEL_DF_5_, QEL_DF_4_, QEL_DF_3_, \
                              QEL_DF_2_, QEL_DF_1_)(__VA_ARGS__))

// Defines fmt::formatter<Type> printing `Name { field: value, ... }`, where
// Name is the unqualified type name given as `name`. Use at global scope.
#define QEL_DEBUG_FORMAT_NAMED(Type, name, ...)                                  \
  template <>                                                                    \
  struct fmt::formatter<Type> {                                                  \
    constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); } \
    auto format(const Type& value, fmt::format_context& ctx) const {             \
      auto out = ctx.out();                                                      \
      const char* sep = "";                                                      \
      fmt::format_to(out, "{} {{ ", name);                                       \
      QEL_DF_FIELDS_(__VA_ARGS__)                                                \
      fmt::format_to(out, " }}");                                                \
      return out;                                                                \
    }                                                                            \
  }

// Defines a formatter for a record without fields: prints its name.
#define QEL_DEBUG_FORMAT_UNIT(Type, name)                                                                      \
  template <>                                                                                                  \
  struct fmt::formatter<Type> {                                                                                \
    constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }                               \
    auto format(const Type&, fmt::format_context& ctx) const { return fmt::format_to(ctx.out(), "{}", name); } \
  }
