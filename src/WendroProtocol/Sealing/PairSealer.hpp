#pragma once

#include "WendroProtocol/Sealing/PairKey.hpp"
#include "WendroProtocol/Sealing/Sealer.hpp"

namespace wendro {

// The two sealers of the relay channel: content for everything that carries task content,
// notify for notifications only. Both share one nonce source.
struct PairSealer {
    Sealer content;
    Sealer notify;

    explicit PairSealer(const PairKey& key, Sealer::NonceSource nonce = Sealer::randomNonce)
        : PairSealer(key, Sealer::share(std::move(nonce))) {}
    PairSealer(const PairKey& key, const Sealer::SharedNonceSource& nonce)
        : content(key, PairKey::Purpose::content, nonce), notify(key, PairKey::Purpose::notify, nonce) {}
};

}  // namespace wendro
