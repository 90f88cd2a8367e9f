#include "gateway/pam_login.h"

#include <security/pam_appl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "foundation/exception.h"

namespace qel {
namespace {

// Answers every hidden prompt with the password and every other prompt with nothing: a
// service that needs more than a password does not open from a Basic header.
int Converse(int count, const struct pam_message** messages, struct pam_response** responses,
             void* data) {
  if (count <= 0 || count > PAM_MAX_NUM_MSG) return PAM_CONV_ERR;
  auto* replies = static_cast<pam_response*>(std::calloc(static_cast<size_t>(count), sizeof(pam_response)));
  if (replies == nullptr) return PAM_BUF_ERR;
  const auto* password = static_cast<const std::string*>(data);
  for (int i = 0; i < count; ++i) {
    const int style = messages[i]->msg_style;
    if (style == PAM_PROMPT_ECHO_OFF) {
      replies[i].resp = strdup(password->c_str());
      if (replies[i].resp == nullptr) {
        for (int j = 0; j < i; ++j) {
          if (replies[j].resp != nullptr) {
            explicit_bzero(replies[j].resp, std::strlen(replies[j].resp));
            std::free(replies[j].resp);
          }
        }
        std::free(replies);
        return PAM_BUF_ERR;
      }
    } else if (style == PAM_PROMPT_ECHO_ON) {
      for (int j = 0; j < i; ++j) {
        if (replies[j].resp != nullptr) {
          explicit_bzero(replies[j].resp, std::strlen(replies[j].resp));
          std::free(replies[j].resp);
        }
      }
      std::free(replies);
      return PAM_CONV_ERR;
    }
  }
  *responses = replies;
  return PAM_SUCCESS;
}

// PAM's modules ask for a pause after a failure; a serving thread must not sleep through
// it: the gateway's login throttle slows failing clients without holding a thread.
void NoFailDelay(int, unsigned, void*) {}

}  // namespace

bool CheckPamLogin(const std::string& service, const std::string& config_folder,
                   const std::string& user_name, const std::string& password) {
  if (user_name.empty() || password.empty()) return false;
  // PAM hands the password back through the conversation only; nothing else keeps it.
  const pam_conv conversation{&Converse, const_cast<std::string*>(&password)};
  // A folder without the service's file (nor "other") is a configuration fault, answered
  // before PAM sees it: PAM's own failure there leaks its handle's memory on every call.
  if (!config_folder.empty() && ::access((config_folder + "/" + service).c_str(), R_OK) != 0 &&
      ::access((config_folder + "/other").c_str(), R_OK) != 0)
    throw Exception("PAM service " + service + " has no file in " + config_folder);
  pam_handle_t* handle = nullptr;
  const int started =
      config_folder.empty()
          ? pam_start(service.c_str(), user_name.c_str(), &conversation, &handle)
          : pam_start_confdir(service.c_str(), user_name.c_str(), &conversation,
                              config_folder.c_str(), &handle);
  if (started != PAM_SUCCESS || handle == nullptr)
    throw Exception("PAM service " + service + " could not be started");
  void (*no_delay)(int, unsigned, void*) = &NoFailDelay;
  pam_set_item(handle, PAM_FAIL_DELAY, reinterpret_cast<const void*>(no_delay));
  int status = pam_authenticate(handle, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
  if (status == PAM_SUCCESS) status = pam_acct_mgmt(handle, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
  // The user name PAM settled on must be the one asked for (a module may map it).
  if (status == PAM_SUCCESS) {
    const void* item = nullptr;
    if (pam_get_item(handle, PAM_USER, &item) != PAM_SUCCESS || item == nullptr ||
        user_name != static_cast<const char*>(item))
      status = PAM_AUTH_ERR;
  }
  pam_end(handle, status);
  return status == PAM_SUCCESS;
}

}  // namespace qel
