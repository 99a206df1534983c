#pragma once
// The whole framework.
#include "tk/algorithm.hpp"
#include "tk/auth_operation.hpp"
#include "tk/certificate.hpp"
#include "tk/coder.hpp"
#include "tk/error.hpp"
#include "tk/extension.hpp"
#include "tk/keychain.hpp"
#include "tk/object.hpp"
#include "tk/secret.hpp"
#include "tk/smart_card.hpp"
#include "tk/token.hpp"
