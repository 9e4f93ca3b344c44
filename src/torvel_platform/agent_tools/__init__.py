"""torvel_platform.agent_tools"""
