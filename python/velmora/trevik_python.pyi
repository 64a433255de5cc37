# Type information for the compiled extension module velmora.trevik_python.
#
# Angle arguments named `lambda` cannot be spelled in Python syntax; they are
# written `lambda_` here and marked positional-only. The extension itself also
# accepts them by the keyword "lambda" (e.g. qc.p(**{"lambda": 0.5, "qubit": 0})).

from typing import Any, Dict, List, Optional, Sequence, Tuple, Union

import numpy as np
import numpy.typing as npt

class PanicException(BaseException):
    """A fatal internal error of the simulator core; the message is its only argument."""

class Circuit:
    """Python에서 사용 가능한 양자 회로 클래스."""

    def __init__(self, n_qubits: int) -> None: ...
    def num_qubits(self) -> int: ...
    def h(self, qubit: int) -> None: ...
    def x(self, qubit: int) -> None: ...
    def y(self, qubit: int) -> None: ...
    def z(self, qubit: int) -> None: ...
    def s(self, qubit: int) -> None: ...
    def sdg(self, qubit: int) -> None: ...
    def t(self, qubit: int) -> None: ...
    def tdg(self, qubit: int) -> None: ...
    def sx(self, qubit: int) -> None: ...
    def sxdg(self, qubit: int) -> None: ...
    def p(self, lambda_: float, /, qubit: int) -> None: ...
    def u2(self, phi: float, lambda_: float, /, qubit: int) -> None: ...
    def u(self, theta: float, phi: float, lambda_: float, /, qubit: int) -> None: ...
    def rx(self, theta: float, qubit: int) -> None: ...
    def ry(self, theta: float, qubit: int) -> None: ...
    def rz(self, theta: float, qubit: int) -> None: ...
    def id(self, qubit: int) -> None: ...
    def cx(self, control: int, target: int) -> None: ...
    def cz(self, qubit0: int, qubit1: int) -> None: ...
    def swap(self, qubit0: int, qubit1: int) -> None: ...
    def cy(self, control: int, target: int) -> None: ...
    def ch(self, control: int, target: int) -> None: ...
    def crx(self, theta: float, control: int, target: int) -> None: ...
    def cry(self, theta: float, control: int, target: int) -> None: ...
    def crz(self, theta: float, control: int, target: int) -> None: ...
    def cp(self, lambda_: float, /, control: int, target: int) -> None: ...
    def cu3(self, theta: float, phi: float, lambda_: float, /, control: int, target: int) -> None: ...
    def cu(self, theta: float, phi: float, lambda_: float, gamma: float, /, control: int, target: int) -> None: ...
    def ccx(self, ctrl1: int, ctrl2: int, target: int) -> None: ...
    def cswap(self, control: int, target1: int, target2: int) -> None: ...
    def measure(self, qubit: int, cbit: int) -> None: ...
    def measure_all(self) -> None: ...
    @staticmethod
    def from_qasm(qasm: str) -> Circuit:
        """OpenQASM 2.0 또는 3.0 문자열을 파싱해 [`Circuit`] 으로 만든다."""
    def to_qasm(self, version: str = "2.0") -> str:
        """회로를 OpenQASM 문자열로 export 한다."""
    def unitary(self, matrix: npt.NDArray[np.complex128], qubit: int, validate: bool = True) -> None:
        """임의 2×2 unitary 행렬을 회로의 `qubit` 큐비트에 적용한다."""
    def transpile(self, max_iters: int = 16) -> int:
        """회로에 peephole 최적화 패스를 in-place 로 적용한다."""
    @property
    def global_phase(self) -> float:
        """회로의 누적된 글로벌 phase (라디안)."""
    @global_phase.setter
    def global_phase(self, value: float) -> None:
        """회로의 글로벌 phase 를 명시적으로 설정한다 (예: NoiseModel.apply_to 로 재구성한 회로의 phase 보존)."""
    def add_noise(self, channel: NoiseChannel, qubit: int) -> None:
        """단일 큐비트 노이즈 채널을 회로 명령 시퀀스에 추가한다 (v0.4 trajectory)."""
    def reset(self, qubit: int) -> None:
        """큐비트를 |0⟩ 상태로 리셋한다 (v0.4.5)."""
    def c_if_last(self, cbit_indices: Sequence[int], value: int) -> None:
        """마지막으로 추가된 게이트를 classical-controlled 형태 `if (cbits == value) gate` 로 감싼다 (v0.4.5)."""
    def has_dynamic(self) -> bool:
        """Dynamic instruction (Reset / IfEq / 위치별 Measure) 가 있는지 (v0.4.5)."""
    def add_if_else(
        self,
        cbit_indices: Sequence[int],
        value: int,
        then_circuit: Circuit,
        else_circuit: Optional[Circuit] = None,
    ) -> None:
        """Block-form `IfElse` 추가 (v0.4.7)."""
    def add_while_loop(
        self, cbit_indices: Sequence[int], value: int, body_circuit: Circuit, max_iters: int
    ) -> None:
        """Block-form `WhileLoop` 추가 (v0.4.7)."""
    def add_for_loop(self, iterations: int, body_circuit: Circuit) -> None:
        """Block-form `ForLoop` 추가 (v0.4.7)."""
    def add_switch(self, cbit_indices: Sequence[int], cases: Sequence[Tuple[Optional[int], Circuit]]) -> None:
        """Block-form `Switch` 추가 (v0.4.7)."""
    def instructions(self) -> List[Tuple[str, List[int], List[float]]]:
        """instruction 시퀀스를 [(name, qubits, params), ...] 튜플 리스트로 반환한다."""
    def num_cbits(self) -> int: ...
    def __len__(self) -> int: ...
    def __eq__(self, other: object) -> bool: ...
    __hash__: None  # type: ignore[assignment]
    def copy(self) -> Circuit: ...
    def __copy__(self) -> Circuit: ...
    def __deepcopy__(self, memo: object) -> Circuit: ...
    def to_bytes(self) -> bytes: ...
    @staticmethod
    def from_bytes(data: bytes) -> Circuit: ...
    def add_channel(self, channel: NoiseChannel, qubits: Sequence[int]) -> None:
        """Appends any noise channel on its qubits (two distinct qubits for two-qubit channels)."""
    def operations(self) -> List[Tuple[str, str, List[int], List[float], List[int], List[Tuple[str, list]]]]:
        """The instruction tree: (kind, name, qubits, params, cbits, blocks)."""
    def draw(self) -> str:
        """A text diagram of the circuit."""
    def instruction_tree(self) -> List[Tuple[Any, ...]]:
        """The whole instruction sequence as nested tuples, control flow and noise included."""
    @staticmethod
    def from_qiskit(circuit: Any, max_while_iters: Optional[int] = None) -> Circuit:
        """A new Circuit from a qiskit.QuantumCircuit (needs the qiskit extra)."""
    def to_qiskit(self) -> Any:
        """The circuit as a qiskit.QuantumCircuit (needs the qiskit extra)."""
    def bind(self, values: Dict[object, float]) -> Circuit:
        """A new circuit with the given parameters replaced by numbers."""
    @property
    def parameters(self) -> List[object]:
        """The circuit's parameters (velmora.Parameter) in order of first use."""

class SimulationResult:
    """Python에서 사용 가능한 시뮬레이션 결과 클래스."""

    def counts(self) -> Dict[str, int]:
        """측정 결과 counts를 dict로 반환한다."""
    def statevector(self) -> Union[npt.NDArray[np.complex128], npt.NDArray[np.complex64]]:
        """측정 전 상태 벡터를 numpy 배열로 반환한다."""
    def probabilities(self) -> Union[npt.NDArray[np.float64], npt.NDArray[np.float32]]: ...
    def density_matrix(self) -> Union[npt.NDArray[np.complex128], npt.NDArray[np.complex64]]: ...
    @property
    def precision(self) -> str:
        """시뮬레이션에 사용된 정밀도 ("f32" 또는 "f64")."""
    @property
    def backend(self) -> str:
        """시뮬레이션에 사용된 백엔드 ("statevector" / "density_matrix" / "mps")."""
    @property
    def mps_max_bond_dim(self) -> Optional[int]: ...
    @property
    def mps_final_norm_sq(self) -> Optional[float]: ...
    @property
    def mps_truncation_error_sum(self) -> Optional[float]: ...
    def memory(self) -> List[str]: ...
    def memory_array(self) -> npt.NDArray[np.uint8]: ...
    def marginal_counts(self, bits: Sequence[int]) -> Dict[str, int]: ...
    def sample_counts(self, shots: int, seed: Optional[int] = None) -> Dict[str, int]: ...
    def to_dict(self) -> dict: ...
    def to_bytes(self) -> bytes: ...
    @staticmethod
    def from_bytes(data: bytes) -> SimulationResult: ...
    def expectation(self, observable: object) -> float:
        """Expectation value <O> of one observable on the final state."""
    def expectations(self, observables: Sequence[object]) -> npt.NDArray[np.float64]: ...
    @property
    def expectation_values(self) -> Optional[npt.NDArray[np.float64]]:
        """Values of the observables requested through velmora.run(..., observables=[...])."""

class NoiseChannel:
    """단일 큐비트 노이즈 채널을 표현하는 Python 클래스 (v0.4)."""

    @staticmethod
    def bit_flip(p: float) -> NoiseChannel:
        """Bit-flip 채널: 확률 `p` 로 X 게이트 적용. p ∈ [0, 1]."""
    @staticmethod
    def phase_flip(p: float) -> NoiseChannel:
        """Phase-flip 채널: 확률 `p` 로 Z 게이트 적용. p ∈ [0, 1]."""
    @staticmethod
    def depolarizing(p: float) -> NoiseChannel:
        """Depolarizing 채널: 확률 `p` 로 {X, Y, Z} 균등 적용. p ∈ [0, 1]."""
    @staticmethod
    def amplitude_damping(gamma: float) -> NoiseChannel:
        """Amplitude-damping 채널: T1 (에너지 손실) 모델. γ ∈ [0, 1]."""
    @staticmethod
    def pauli(px: float, py: float, pz: float) -> NoiseChannel: ...
    @staticmethod
    def two_qubit_depolarizing(p: float) -> NoiseChannel: ...
    @staticmethod
    def thermal_relaxation(t1: float, t2: float, time: float) -> NoiseChannel: ...
    @staticmethod
    def kraus(operators: Sequence[npt.ArrayLike]) -> NoiseChannel: ...
    @property
    def num_qubits(self) -> int: ...
    def kraus_operators(self) -> List[npt.NDArray[np.complex128]]: ...

def run(
    circuit: Circuit,
    shots: int = 1024,
    seed: Optional[int] = None,
    precision: str = "f64",
    backend: str = "statevector",
    max_bond_dim: int = 64,
) -> SimulationResult:
    """회로 실행 함수."""
def _run_distributed(
    circuit: Circuit,
    shots: int,
    seed: Optional[int],
    precision: str,
    plugin: str,
    gather_state: bool,
    gather_limit_bytes: int,
    marginal_qubits: List[int],
    chunk_amplitudes: int,
    observables: Optional[Sequence[Any]] = None,
    every_rank: bool = False,
) -> Tuple[Any, ...]:
    """Runs the state-vector backend over the MPI ranks of the plugin's world (velmora.distributed calls it).

    (rank, size, result, counts, marginal, stats), plus the expectation values when observables are given."""
