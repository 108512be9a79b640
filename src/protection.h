// The access token of protected playlists: its directives, the keys read
// while the configuration is read, and the check on the request's thread.
#ifndef VELLOQ_PROTECTION_H
#define VELLOQ_PROTECTION_H

#include <httpd.h>
#include <http_config.h>

int dash_protection_check(request_rec *r, const char *filetype);
// Under the signed form with velloqTokenSegments On, segments pass the check too.
bool velloq_segments_checked();
const char *velloq_set_token(cmd_parms *cmd, void *config, const char *arg);
const char *velloq_set_tokensegments(cmd_parms *cmd, void *config, const char *arg);
const char *velloq_set_tokenkey(cmd_parms *cmd, void *config, const char *id, const char *file);
void velloq_protection_hooks();
const char *dash_cookie_value(request_rec *r, const char *cookie, const char **source);

#endif
