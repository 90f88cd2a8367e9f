/*
 * Keeps the defaults of new shared objects in one place: ObjectMode falls back to a temporary
 * CreateSecurityAttributes record, so both paths give mode 0600.
 */
#include "platform/security_attributes.h"

namespace qel::platform {

PSecurityAttributes CreateSecurityAttributes() {
  auto attributes = std::make_unique<TSecurityAttributes>();
  attributes->inherit_handle = false;
  attributes->mode = 0600;
  return attributes;
}

void FreeSecurityAttributes(PSecurityAttributes& attributes) {
  attributes.reset();
}

mode_t ObjectMode(const TSecurityAttributes* attributes) {
  if (attributes) return attributes->mode;
  return CreateSecurityAttributes()->mode;
}

}  // namespace qel::platform
