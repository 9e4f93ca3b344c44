"""Chat turns that change the caller's own list while the client reads them.
Run in a child interpreter, so that a crash fails the test instead of ending
the run."""

from __future__ import annotations

from support.chat_servers import closed_port
from support.fresh import run_snippet


def test_a_turn_that_empties_the_turn_list_is_no_crash():
    proc = run_snippet(f"""
        from torvel_platform.llm.config import LLMConfig
        from torvel_platform.llm.ollama_client import LLMUnavailableError
        from torvel_platform.llm.openai_client import OpenAIClient

        class Turn(dict):
            def get(self, key, default=None):
                messages.clear()
                return dict.get(self, key, default)

        call = {{"id": "c", "type": "function", "function": {{"name": "f", "arguments": {{}}}}}}
        messages = [Turn(role="user", content="hi")]
        messages += [{{"role": "assistant", "content": "x" * 100, "tool_calls": [dict(call)]}} for _ in range(500)]
        client = OpenAIClient(LLMConfig(provider="openai", model="m",
                                        base_url="http://127.0.0.1:{closed_port()}/v1"))
        try:
            client.chat(messages)
        except LLMUnavailableError:
            print("unavailable")
    """)
    assert proc.stdout.strip() == "unavailable"
