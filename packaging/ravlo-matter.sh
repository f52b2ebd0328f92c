#!/bin/sh
# /usr/bin/ravlo-matter: the Matter bridge, run with Debian's Node.js.
exec /usr/bin/node /usr/lib/ravlo-matter/bin/ravlo-matter.mjs "$@"
