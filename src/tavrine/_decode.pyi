def probe(data: bytes) -> tuple[int, int, int] | None: ...
def decode(
    data: bytes,
    width: int,
    height: int,
    background: tuple[int, int, int] | None,
    reducing: str,
    reducing_gap: int,
) -> bytes: ...
