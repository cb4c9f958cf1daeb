from collections.abc import Buffer

libsixel_version: str

def sixel_encode_bytes(pixel_data: Buffer, width: int, height: int) -> bytes: ...
