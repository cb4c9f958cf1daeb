#!/usr/bin/env bash
# Builds the documentation site from docs/ into build/site/ with mkdocs, --strict: a
# broken link, a missing page or a heading linked to that is not there fails it.
set -euo pipefail
source "$(dirname "$0")/common.sh"

ensure_venv 3.12 docs
venv=$(venv_path docs)
"$venv/bin/python" -m pip install -q "mkdocs>=1.6,<2" "mkdocs-material>=9.5,<10"
cd "$ROOT"
# mkdocs-material announces its end of life on every build; the site needs no action.
NO_MKDOCS_2_WARNING=1 "$venv/bin/mkdocs" build --strict --clean --config-file mkdocs.yml
log "the site is in build/site/ (open build/site/index.html)"
