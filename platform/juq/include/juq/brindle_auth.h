/*
 * libbrindle_auth.so.8 (stand-in): authentication domains. The stand-in authenticates nothing:
 * a domain is a token that an engine carries (juq_rpc_set_auth_domain in juq_rpc.h).
 */
#ifndef JUQ_BRINDLE_AUTH_H
#define JUQ_BRINDLE_AUTH_H

#include <juq/juq_io.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct juq_auth_domain juq_auth_domain;

/* A new domain (never NULL); it lives until juq_auth_destroy_domain. */
juq_auth_domain *juq_auth_create_domain(void);
/* Releases a domain. Engines that carry it must have been freed first. A domain that is not
 * live is reported with juq_bug_at and kept. NULL is ignored. */
void juq_auth_destroy_domain(juq_auth_domain *domain);

#ifdef __cplusplus
}
#endif

#endif /* JUQ_BRINDLE_AUTH_H */
