SPACE: int
SOLID: int
VERTICAL_HALVES: int
HORIZONTAL_HALVES: int
QUADRANTS: int
SEXTANTS: int
ACROSS: int
DOWN: int

def draw(
    pixel_data: bytes, width: int, height: int, symbols: int, truecolor: bool, between: bytes
) -> bytes: ...
def choose(pixel_data: bytes, width: int, height: int, symbols: int) -> tuple[str, bytes]: ...
def palette_index(red: int, green: int, blue: int) -> int: ...
