// The tunnel listeners moved to tunnel_listener.h ("listener" names the receiver's HTTP app);
// this name stays only until its last includer has moved.
#pragma once

#include "client/transport/tunnel_listener.h"
