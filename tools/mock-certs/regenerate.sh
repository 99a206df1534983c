#!/bin/sh
# Rebuilds the mock card's built-in certificates with fresh throwaway keys and rewrites
# libs/dnie-core/src/mock_certificates.cpp. Only the keys and signatures change.
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"
cmake --preset default >/dev/null
cmake --build --preset default --target generate_mock_certs
build/default/tools/mock-certs/generate_mock_certs libs/dnie-core/src/mock_certificates.cpp
echo "wrote libs/dnie-core/src/mock_certificates.cpp"
