// The callbacks the entry point puts into the host's function table. Their
// argument positions are those of didizuvo/kvo_auth_plugin.h.
#ifndef DZ_PLUGIN_CALLBACKS_H
#define DZ_PLUGIN_CALLBACKS_H

#include "didizuvo/kvo_auth_plugin.h"

extern "C" {

int32_t kvoldapWhoAmI(char *authid, int32_t *authid_len, char *userid, int32_t *userid_len,
                      int32_t userid_type, char *domain, int32_t *domain_len,
                      int32_t *domain_type, const char *name_space, int32_t name_space_len,
                      void *reserved, char **error_message, int32_t *error_message_len);

int32_t kvoldapCheckPassword(const char *userid, int32_t userid_len, int32_t userid_type,
                             const char *group, int32_t group_len, const char *password,
                             int32_t password_len, const char *new_password,
                             int32_t new_password_len, const char *database,
                             int32_t database_len, uint32_t check_flags, void **token,
                             char **error_message, int32_t *error_message_len);

int32_t kvoldapFreeToken(void *token, char **error_message, int32_t *error_message_len);
int32_t kvoldapFreeErrorMessage(char *message);
int32_t kvoldapPluginTerminate(char **error_message, int32_t *error_message_len);

}  // extern "C"

// Check flags of kvoldapCheckPassword. Their meaning is the host's.
inline constexpr uint32_t kKvoldapCheckEmptyPasswordAllowed = 1;
inline constexpr uint32_t kKvoldapCheckEmptyWithToken = 2;
inline constexpr uint32_t kKvoldapCheckWantToken = 4;

#endif
