// Tag bags for the server tests, built from name/value lists.
#pragma once

#include <initializer_list>
#include <string>
#include <utility>

#include "foundation/com.h"
#include "server/pipeline/tag_bag_impl.h"

namespace qel::testing {

using TagList = std::initializer_list<std::pair<std::string, std::string>>;

inline ComPtr<IqelTagBag> MakeTags(TagList tags) {
  auto* bag = new TqelTagBagImpl;
  ComPtr<IqelTagBag> held(bag);
  for (const auto& [name, value] : tags) bag->SetTag(name.c_str(), value.c_str());
  return held;
}

}  // namespace qel::testing
