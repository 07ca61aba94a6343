#include "internal/json.hpp"
