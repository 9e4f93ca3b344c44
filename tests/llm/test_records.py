"""The records and the error that both chat clients share."""

from __future__ import annotations

import dataclasses

import pytest

from support.fresh import run_snippet
from torvel_platform.llm import ollama_client, openai_client
from torvel_platform.llm.ollama_client import LLMResponse, LLMUnavailableError, ToolCall


def test_error_is_a_runtime_error_whose_text_is_its_message():
    message = "Could not reach X\n   first hint\n   second hint"
    with pytest.raises(RuntimeError) as caught:
        raise LLMUnavailableError(message)
    assert type(caught.value) is LLMUnavailableError
    assert str(caught.value) == message
    assert caught.value.args == (message,)
    assert LLMUnavailableError.__module__ == "torvel_platform.llm.ollama_client"
    assert LLMUnavailableError.__bases__ == (RuntimeError,)
    assert LLMUnavailableError.__doc__.startswith("Raised when the LLM backend is unreachable or misconfigured.")


def test_records_are_mutable_dataclasses_with_field_equality():
    a, b = ToolCall("simulate", {"speed": 30}), ToolCall(name="simulate", arguments={"speed": 30})
    assert a == b and a is not b
    assert repr(a) == "ToolCall(name='simulate', arguments={'speed': 30})"
    a.arguments = {}
    assert a != b
    reply = LLMResponse("", [])
    assert (reply.content, reply.tool_calls) == ("", [])
    reply.tool_calls.append(b)
    assert reply == LLMResponse(content="", tool_calls=[ToolCall("simulate", {"speed": 30})])
    assert [f.name for f in dataclasses.fields(ToolCall)] == ["name", "arguments"]
    assert [f.name for f in dataclasses.fields(LLMResponse)] == ["content", "tool_calls"]
    assert ToolCall.__doc__ == "Normalised tool call from LLM response."
    assert LLMResponse.__doc__ == "Normalised LLM response."
    assert ToolCall.__module__ == LLMResponse.__module__ == "torvel_platform.llm.ollama_client"
    with pytest.raises(TypeError):
        ToolCall(1, 2) < ToolCall(1, 2)


@pytest.mark.parametrize("build", [lambda: ToolCall("x"), lambda: ToolCall(arguments={}),
                                   lambda: LLMResponse("x"), lambda: LLMResponse(tool_calls=[])])
def test_records_need_every_field(build):
    with pytest.raises(TypeError):
        build()


def test_openai_client_shares_the_one_definition():
    assert openai_client.LLMUnavailableError is LLMUnavailableError
    assert openai_client.LLMResponse is LLMResponse
    assert openai_client.ToolCall is ToolCall
    assert openai_client.__all__ == ["OpenAIClient"]
    assert openai_client._REQUEST_TIMEOUT_S == 600.0 and type(openai_client._REQUEST_TIMEOUT_S) is float
    assert ollama_client.OLLAMA_DOWNLOAD_URL.startswith("https://")


def test_loading_order_of_the_modules():
    # The package's entry loads no client; the OpenAI-compatible client loads
    # the Ollama one (and with it the ollama library and the host's config).
    run_snippet("""
        import sys
        import torvel_platform.llm
        assert "torvel_platform.llm.ollama_client" not in sys.modules
        assert "ollama" not in sys.modules
        import torvel_platform.llm.openai_client
        for name in ("torvel_platform.llm.ollama_client", "ollama", "httpx", "torvel_platform.llm.config"):
            assert name in sys.modules, name
    """)
