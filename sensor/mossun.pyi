from collections.abc import Sequence
from typing import SupportsIndex

crc8Table: tuple[int, ...]
auchCRCHi: tuple[int, ...]
auchCRCLo: tuple[int, ...]

def calc_crc8(data: Sequence[SupportsIndex]) -> int: ...
def crc16_cal(data: Sequence[SupportsIndex], iLen: SupportsIndex) -> int: ...
