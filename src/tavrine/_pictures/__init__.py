"""Any input to RGB pixels at the size it is shown at, one concern to a module.

From the bottom up: `bounds` (what a picture is held to, and ImageError), `resize`
(LANCZOS in parallel bands), `modes` (PIL modes to RGB or RGBA), `decode` (files, streams
and FIFOs through Pillow), `arrays` (numpy arrays, tensors and batches), `picture` (the
picture types) and `open` (any input to a picture, or to packed RGB). Nothing is imported
here: each caller imports the module it needs, so that the command's start-up loads no
more than its path uses.
"""
