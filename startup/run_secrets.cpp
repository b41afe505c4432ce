#include "startup/run_secrets.h"

#include "display/server/run_secrets.h"
#include "display/views/identifiers.h"
#include "store/base.h"

#include <sodium.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace tolvan {

void createRunSecrets() {
  if (sodium_init() < 0)
    exitWithMessage("libsodium error\n");
  auto *secrets = new RunSecrets();
  uint8_t random[8];
  randombytes_buf(random, sizeof random);
  uint64_t token = 0;
  for (int i = 7; i >= 0; --i)
    token = token << 8 | random[i];
  std::snprintf(secrets->authToken, sizeof secrets->authToken, "%lX", token);
  crypto_aead_aes256gcm_keygen(secrets->handleKey);
  runSecrets = secrets;
  setHandleKey(secrets->handleKey); // from now on identifiers are sealed with the run's key
}

} // namespace tolvan
