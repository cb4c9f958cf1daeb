from collections.abc import Buffer

libsixel_version: str

def sixel_encode_bytes(pixel_data: Buffer, width: int, height: int) -> bytes: ...
def sixel_encode_faithful(
    pixel_data: Buffer,
    width: int,
    height: int,
    alpha: bool = False,
    background: tuple[int, int, int] | None = None,
) -> bytes: ...
