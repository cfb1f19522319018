# Type hints of the module tilvar (built from python/src/).
import os
from typing import Any, Mapping, Sequence, Tuple, Union

import pandas

BarsInput = Union[pandas.DataFrame, Mapping[str, Any], str, os.PathLike[str]]
ContractInput = Union[str, os.PathLike[str]]
SeriesInput = Union[pandas.DataFrame, Mapping[str, Any]]
ParamsInput = Union[Mapping[str, float], Sequence[Tuple[str, float]]]

class Error(Exception):
    diagnostics: list[dict[str, Any]]

class ContractError(Error): ...
class BarsError(Error): ...
class ArgumentError(Error, ValueError): ...
class ContractWarning(UserWarning): ...
class BarsWarning(UserWarning): ...

class BacktestResult:
    @property
    def metrics(self) -> dict[str, Any]: ...
    @property
    def trades(self) -> pandas.DataFrame: ...
    @property
    def equity(self) -> pandas.Series: ...
    @property
    def plan(self) -> dict[str, Any]: ...
    @property
    def applied_plan(self) -> dict[str, Any] | None: ...
    @property
    def diagnostics(self) -> list[dict[str, Any]]: ...

class WalkForwardResult:
    @property
    def folds(self) -> pandas.DataFrame: ...
    @property
    def out_of_sample(self) -> dict[str, Any]: ...
    @property
    def walk_forward_id(self) -> str: ...
    @property
    def diagnostics(self) -> list[dict[str, Any]]: ...
    @property
    def document(self) -> dict[str, Any]: ...

def backtest(
    contract: ContractInput,
    bars: BarsInput,
    fee_bps: float = 0.0,
    params: ParamsInput | None = None,
    external: SeriesInput | None = None,
    *,
    lenient: bool = False,
    allow_odd_bars: bool = False,
) -> BacktestResult: ...
def sweep(
    contract: ContractInput,
    bars: BarsInput,
    universe: int,
    fee_bps: float,
    top: int | None = None,
    range: Tuple[int, int] | range | None = None,
    threads: int | None = None,
    *,
    external: SeriesInput | None = None,
    lenient: bool = False,
    allow_odd_bars: bool = False,
) -> pandas.DataFrame: ...
def walk_forward(
    contract: ContractInput,
    bars: BarsInput,
    universe: int,
    train: int,
    test: int,
    step: int | None = None,
    fee_bps: float = 0.0,
    start: int | None = None,
    end: int | None = None,
    *,
    external: SeriesInput | None = None,
    threads: int | None = None,
    lenient: bool = False,
    allow_odd_bars: bool = False,
) -> WalkForwardResult: ...
def check(
    contract: ContractInput,
    bars: BarsInput | None = None,
    *,
    allow_odd_bars: bool = False,
) -> dict[str, Any]: ...
