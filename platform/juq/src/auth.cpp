// Authentication domains. The stand-in authenticates nothing: a domain is a token that an
// engine carries.
#include <juq/brindle_auth.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

struct juq_auth_domain {
  uint32_t id;
};

namespace {

// Live domains (created, not yet destroyed).
std::mutex g_domains_mu;
std::vector<juq_auth_domain*>* g_domains = new std::vector<juq_auth_domain*>();
std::atomic<uint32_t> g_next_domain{0};

}  // namespace

extern "C" juq_auth_domain* juq_auth_create_domain(void) {
  auto* domain = static_cast<juq_auth_domain*>(__juq_malloc(sizeof(juq_auth_domain)));
  if (domain == nullptr) juq_err("cannot allocate an authentication domain", __FILE__, __LINE__, __func__);
  domain->id = g_next_domain.fetch_add(1) + 1;
  std::lock_guard lock(g_domains_mu);
  g_domains->push_back(domain);
  return domain;
}

extern "C" void juq_auth_destroy_domain(juq_auth_domain* domain) {
  if (domain == nullptr) return;
  {
    std::lock_guard lock(g_domains_mu);
    auto it = std::find(g_domains->begin(), g_domains->end(), domain);
    if (it == g_domains->end()) {
      juq_bug_at(__FILE__, __func__, __LINE__);  // destroyed twice, or never created here
      return;
    }
    g_domains->erase(it);
  }
  __juq_free(domain);
}
