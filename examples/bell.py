"""Smallest end-to-end check of an installed velmora: import the compiled module."""

import velmora

print("velmora module:", velmora.trevik_python.__name__)
