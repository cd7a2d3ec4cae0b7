#!/bin/sh
# Installs the Debian packages that training, export and evaluation need (not needed by CI).
set -e
cd "$(dirname "$0")"
apt-get install -y --no-install-recommends $(grep -v '^#' requirements-debian.txt)
