// The names the tile program file gives to tensor roles and allocation kinds,
// shared by its writer and its reader so that both spell them alike.
#pragma once

#include <optional>
#include <string_view>

#include "qel/program/program_file.hpp"
#include "qel/schedule.hpp"

namespace qel::program_names {

[[nodiscard]] constexpr std::string_view role_name(TensorRole role) {
  switch (role) {
    case TensorRole::Input:
      return "input";
    case TensorRole::Weight:
      return "weight";
    case TensorRole::Output:
      return "output";
  }
  return "?";
}

[[nodiscard]] constexpr std::optional<TensorRole> role_named(std::string_view name) {
  for (const TensorRole role : {TensorRole::Input, TensorRole::Weight, TensorRole::Output}) {
    if (role_name(role) == name) {
      return role;
    }
  }
  return std::nullopt;
}

[[nodiscard]] constexpr std::string_view kind_name(AllocationKind::Tag tag) {
  switch (tag) {
    case AllocationKind::Tag::Home:
      return "home";
    case AllocationKind::Tag::HomeAlias:
      return "home_alias";
    case AllocationKind::Tag::ExchangeStaging:
      return "exchange_staging";
  }
  return "?";
}

[[nodiscard]] constexpr std::optional<AllocationKind::Tag> kind_named(std::string_view name) {
  for (const auto tag :
       {AllocationKind::Tag::Home, AllocationKind::Tag::HomeAlias, AllocationKind::Tag::ExchangeStaging}) {
    if (kind_name(tag) == name) {
      return tag;
    }
  }
  return std::nullopt;
}

// A `live_until` that never ends is written as null.
inline constexpr std::string_view UNBOUNDED = "null";

}  // namespace qel::program_names
