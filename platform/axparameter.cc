// File-backed stand-in for the camera's parameter library (see axsdk/axparameter.h).
// Used on the main thread at start-up only.
#include "axsdk/axparameter.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

struct _AXParameter {
  std::string storePath;
};

namespace {

GQuark parameterErrorQuark() { return g_quark_from_static_string("ax-parameter-stand-in"); }

}  // namespace

AXParameter* ax_parameter_new(const gchar* app_name, GError** error) {
  const char* path = std::getenv("PARAMETER_STORE");
  if (path == nullptr || *path == '\0') {
    g_set_error(error, parameterErrorQuark(), 1,
                "Parameter store for %s not available: PARAMETER_STORE is not set",
                app_name ? app_name : "(null)");
    return nullptr;
  }
  return new AXParameter{path};
}

gboolean ax_parameter_get(AXParameter* handle, const gchar* name, gchar** value, GError** error) {
  if (handle == nullptr || name == nullptr || value == nullptr) {
    g_set_error(error, parameterErrorQuark(), 2, "Can't get parameter: invalid argument");
    return FALSE;
  }
  std::ifstream store(handle->storePath);
  if (!store) {
    g_set_error(error, parameterErrorQuark(), 3, "Can't get parameter %s: can't read %s: %s", name,
                handle->storePath.c_str(), std::strerror(errno));
    return FALSE;
  }
  const std::string prefix = std::string(name) + "=";
  std::string line;
  while (std::getline(store, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.compare(0, prefix.size(), prefix) == 0) {
      *value = g_strdup(line.c_str() + prefix.size());
      return TRUE;
    }
  }
  g_set_error(error, parameterErrorQuark(), 4, "Can't get parameter %s: not found in %s", name,
              handle->storePath.c_str());
  return FALSE;
}

void ax_parameter_free(AXParameter* handle) { delete handle; }
