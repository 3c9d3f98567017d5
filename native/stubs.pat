# Stub patterns for nanobind's stub generator: entries that the bindings wrap
# in Python (for logging), whose signatures the generator cannot read.
EffectUnit\.parameter_value$:
    \from typing import Literal, overload
    @overload
    def parameter_value(self, index: int = -1, name: str | None = None, normalized: bool = True, value: None = None, fullscale: float = 1.0, steps: int = 100000, l: str = 'dB') -> float:
        \doc
    @overload
    def parameter_value(self, index: int, name: str | None, normalized: Literal[True], value: float, fullscale: float = 1.0, steps: int = 100000, l: str = 'dB') -> None:
        """Write the normalised value (0..1) of one parameter."""
    @overload
    def parameter_value(self, index: int = -1, name: str | None = None, normalized: Literal[True] = True, *, value: float, fullscale: float = 1.0, steps: int = 100000, l: str = 'dB') -> None:
        """Write the normalised value (0..1) of one parameter."""
    @overload
    def parameter_value(self, index: int, name: str | None, normalized: Literal[False], value: float, fullscale: float = 1.0, steps: int = 100000, l: str = 'dB') -> bool:
        """Set one parameter so that its display shows `value`; whether the search succeeded."""
    @overload
    def parameter_value(self, index: int = -1, name: str | None = None, *, normalized: Literal[False], value: float, fullscale: float = 1.0, steps: int = 100000, l: str = 'dB') -> bool:
        """Set one parameter so that its display shows `value`; whether the search succeeded."""
    @overload
    def parameter_value(self, index: int = -1, name: str | None = None, *, normalized: bool, value: float, fullscale: float = 1.0, steps: int = 100000, l: str = 'dB') -> bool | None:
        """Write one parameter, normalised or by its display, as `normalized` says."""
