// Stand-in for the camera's parameter library. Same names and signatures as the
// camera SDK's <axsdk/axparameter.h>, so the daemon builds against the real
// library on the device. Off the camera, values come from a text file of
// "Name=Value" lines named by the environment variable PARAMETER_STORE.
#ifndef QEV_PLATFORM_AXSDK_AXPARAMETER_H_
#define QEV_PLATFORM_AXSDK_AXPARAMETER_H_

#include <glib.h>

G_BEGIN_DECLS

typedef struct _AXParameter AXParameter;

// Returns a handle, or NULL with *error set (PARAMETER_STORE unset).
AXParameter* ax_parameter_new(const gchar* app_name, GError** error);

// Stores a newly allocated copy of the value in *value (free with g_free) and
// returns TRUE; returns FALSE with *error set when the store can't be read or
// holds no such name. The message names the parameter and the store's path.
gboolean ax_parameter_get(AXParameter* handle, const gchar* name, gchar** value, GError** error);

void ax_parameter_free(AXParameter* handle);

G_END_DECLS

#endif  // QEV_PLATFORM_AXSDK_AXPARAMETER_H_
