#pragma once
// Moved to the public headers; kept so that sources including it still build.
#include "tr/rdv_client/http.hpp"
