// How a listed device is attached: Windows cannot tell.
#include "host.h"

namespace tarn::cli {

Transport deviceTransport(std::uint8_t /*position*/) {
    return {};
}

} // namespace tarn::cli
