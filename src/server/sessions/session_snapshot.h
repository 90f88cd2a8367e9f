// A copy of the session list for display (the server controller's session listing): the
// keyed sessions with who and where they are, and whether each was still active when the
// copy was taken. Reading it never holds the manager's lock.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qel {

class TqelSessionManager;

struct TqelSessionItem {
  std::string key;
  std::string workstation_id;
  std::string client_address;
  std::string user_name;
  double created = 0;
  bool active = false;  // not expired at the moment of the copy
};

class TqelSessionSnapShot {
 public:
  // Starts empty; Refresh fills it.
  explicit TqelSessionSnapShot(TqelSessionManager& manager) : manager_(manager) {}

  // Copies every live session with a non-empty key, in list order.
  void Refresh();
  int32_t Count() const { return static_cast<int32_t>(items_.size()); }
  // Raises outside 0 .. count - 1.
  TqelSessionItem GetItem(int32_t index) const;

 private:
  TqelSessionManager& manager_;
  std::vector<TqelSessionItem> items_;
};

}  // namespace qel
